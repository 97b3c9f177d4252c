// Dialogs on the Win32 platform (internal to the platform): answers from the
// file that QV_SETUP_ANSWERS names, else real Windows dialogs.
//
// A real dialog is DialogBoxParamA on the template of the same id compiled
// into the library's own module (the DLL, or a program linked with the
// compiled resources).  Its dialog procedure turns what the user does into
// the DialogSession's actions (an edit's EN_CHANGE: TypeText; a check box's
// BN_CLICKED: Toggle; a push button's: Press; IDOK, the Enter key: Enter;
// IDCANCEL, Esc, and WM_CLOSE: CloseBox; a focus change: SetFocus) and after
// each one shows the session's state again: texts, check marks, focus, the
// window's place and size.  Without a display DialogBoxParamA fails at once
// and so does the dialog (-1).
#pragma once

#include <cstdint>

struct HINSTANCE__;
struct HWND__;

namespace qv {

class DialogUi;

namespace win32 {

// The module that holds the library's code and resources: the DLL, or the
// program that the library is linked into (found by an address inside it,
// so that no load hook has to record it).  Null if Windows cannot tell.
HINSTANCE__* LibraryModule();

// The dialog service for this process: never null (a dialog that cannot be
// shown fails when it is run).
DialogUi* Win32DialogUi();

// The window of the dialog whose session handle is `handle`, while it is on
// the screen; null otherwise.
HWND__* DialogWindow(uint16_t handle);

// MessageBoxA over `owner` (null: no owner window).  Where no box can be
// shown (no display: error 1400) nobody can answer, as on the POSIX platform
// without a terminal: one line "caption: text" goes to stderr and the box
// answers No for Yes/No, Cancel where there is a Cancel button, Abort for
// Abort/Retry/Ignore, else OK.
int16_t ShowMessageBox(HWND__* owner, const char* text, const char* caption, uint16_t style);

}  // namespace win32
}  // namespace qv
