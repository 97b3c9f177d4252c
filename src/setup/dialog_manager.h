// The dialog manager: modal dialogs from the library's templates, run by a
// dialog procedure through the platform's DialogUi, and the window services
// that the procedures use.
//
// All of it runs under the library lock.  While a dialog is up (the renderer's
// Run) and while a message box over it is shown, the lock is released: a
// dialog is a point where other tasks may enter the library.
#pragma once

#include <cstdint>

#include "platform/dialog_ui.h"
#include "qv_regis.h"

namespace qv::dlg {

// Window messages.
inline constexpr uint16_t kWmClose = 0x0010;
inline constexpr uint16_t kWmNextDlgCtl = 0x0028;
inline constexpr uint16_t kWmInitDialog = 0x0110;
inline constexpr uint16_t kWmCommand = 0x0111;

// The command of the Enter key (IDOK): the dialogs have no default button.
inline constexpr uint16_t kIdEnter = 1;

// SetWindowPos flags.
inline constexpr uint16_t kSwpNoSize = 0x0001;
inline constexpr uint16_t kSwpNoMove = 0x0002;
inline constexpr uint16_t kSwpNoZOrder = 0x0004;

// The longest text an edit control holds; longer input is cut.
inline constexpr size_t kMaxControlText = 255;

using DialogProc = int16_t(QV_CALL*)(QV_HWND, uint16_t, uint16_t, int32_t);

// ---- procedure instances ------------------------------------------------------

// A procedure instance (the thunk through which a dialog calls its procedure
// with the module's data).  0: none could be made.
using ProcInstance = uint16_t;
inline constexpr int kMaxProcInstances = 32;

ProcInstance MakeProcInstance(DialogProc proc);
void FreeProcInstance(ProcInstance instance);

// ---- modal dialogs --------------------------------------------------------------

// Runs the dialog `template_id` with the procedure `instance` over `owner`.
// Result: the code given to EndDialog, or -1 when the dialog cannot be created
// (no such template or instance, no dialog service on the platform, the
// renderer refused) or when the renderer stopped with the dialog still open.
int16_t DialogBox(int16_t template_id, QV_HWND owner, ProcInstance instance);

// Ends the dialog `dialog` with `result` once its procedure returns.
// false when `dialog` is not a dialog that is up.
bool EndDialog(QV_HWND dialog, int16_t result);

// true for the handle of a dialog that is up.
bool IsDialog(QV_HWND window);

// ---- controls ----------------------------------------------------------------------

// Copies at most size - 1 characters of the control's text and a NUL into
// `buffer` (empty text for a control the dialog lacks).  Result: characters
// copied.
uint16_t GetItemText(QV_HWND dialog, int16_t id, char* buffer, uint16_t size);
// Sets the text of an edit control (cut to kMaxControlText).
void SetItemText(QV_HWND dialog, int16_t id, const char* text);
// The most characters an edit control takes (EM_LIMITTEXT): typing stops
// there; a longer text is cut.  At most kMaxControlText.
void LimitText(QV_HWND dialog, int16_t id, size_t limit);
// The state of a check box: 1 checked, 0 unchecked or no such check box.
uint16_t IsButtonChecked(QV_HWND dialog, int16_t id);
// Checks (state non-zero) or unchecks a check box; nothing for other ids.
void CheckButton(QV_HWND dialog, int16_t id, uint16_t state);
// Moves the focus to the next control in the tab order (WM_NEXTDLGCTL).
void NextControl(QV_HWND dialog);

// A message box over the dialog, shown by the dialog's renderer with the
// library lock released.  For a window that is not a dialog of this thread,
// an ordinary message box with that owner.
int16_t MessageBoxOver(QV_HWND dialog, const char* text, const char* caption, uint16_t style);

// ---- windows -------------------------------------------------------------------------

QV_HWND DesktopWindow();
// The window's rectangle; false (rect untouched) for an unknown window.
bool GetWindowRect(QV_HWND window, Rect* rect);
// Moves and sizes a dialog: kSwpNoSize keeps the size, kSwpNoMove the place;
// the z-order is not kept by the manager.  false for an unknown window or the
// desktop.
bool SetWindowPos(QV_HWND window, QV_HWND insert_after, int16_t x, int16_t y, int16_t cx,
                  int16_t cy, uint16_t flags);

}  // namespace qv::dlg
