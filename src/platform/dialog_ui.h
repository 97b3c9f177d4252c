// Dialogs on a platform: the dialog templates a renderer draws, and the two
// sides of a dialog that is up.
//
// The dialog manager (src/setup) owns the dialog's state and calls the dialog
// procedure; a renderer (the terminal, an answers file, a test script) shows a
// template and reports what the user does through a DialogSession.  Positions
// and sizes are dialog units: one character cell of the terminal is 4 units
// across and 8 down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// ---- templates ----------------------------------------------------------------

// Window style bits, as the Windows resource compiler knows them.
namespace style {
inline constexpr uint32_t kPopup = 0x80000000u;
inline constexpr uint32_t kChild = 0x40000000u;
inline constexpr uint32_t kVisible = 0x10000000u;
inline constexpr uint32_t kCaption = 0x00C00000u;
inline constexpr uint32_t kBorder = 0x00800000u;
inline constexpr uint32_t kSysMenu = 0x00080000u;
inline constexpr uint32_t kThickFrame = 0x00040000u;
inline constexpr uint32_t kGroup = 0x00020000u;
inline constexpr uint32_t kTabStop = 0x00010000u;
inline constexpr uint32_t kModalFrame = 0x00000080u;  // DS_MODALFRAME
// Control styles (low 16 bits, by class).
inline constexpr uint32_t kStaticLeft = 0x0000u;       // SS_LEFT
inline constexpr uint32_t kStaticBlackRect = 0x0004u;  // SS_BLACKRECT
inline constexpr uint32_t kEditAutoHScroll = 0x0080u;  // ES_AUTOHSCROLL
inline constexpr uint32_t kPushButton = 0x0000u;       // BS_PUSHBUTTON
inline constexpr uint32_t kAutoCheckBox = 0x0003u;     // BS_AUTOCHECKBOX
inline constexpr uint32_t kKindMask = 0x000Fu;
}  // namespace style

enum class ControlClass : uint8_t { kStatic, kEdit, kButton };

struct ControlTemplate {
  ControlClass cls;
  int16_t id;  // -1: a static that nothing refers to
  const char* text;
  int16_t x, y, cx, cy;
  uint32_t style;
};

struct DialogTemplate {
  int16_t id;
  const char* caption;
  int16_t x, y, cx, cy;
  uint32_t style;
  int16_t font_size;
  const char* font_name;
  std::span<const ControlTemplate> controls;
};

// What a control is to the user.
enum class ControlKind : uint8_t { kText, kBlackRect, kEdit, kCheckBox, kPushButton };

inline ControlKind KindOf(const ControlTemplate& c) {
  const uint32_t kind = c.style & style::kKindMask;
  switch (c.cls) {
    case ControlClass::kStatic:
      return kind == style::kStaticBlackRect ? ControlKind::kBlackRect : ControlKind::kText;
    case ControlClass::kEdit:
      return ControlKind::kEdit;
    case ControlClass::kButton:
      return kind == style::kAutoCheckBox ? ControlKind::kCheckBox : ControlKind::kPushButton;
  }
  return ControlKind::kText;
}

// A rectangle in dialog units; right and bottom lie just outside it.
struct Rect {
  int16_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// ---- a dialog that is up ----------------------------------------------------------

// The dialog as the renderer sees it, and the user's actions.  Implemented by
// the dialog manager; every call takes the library lock for its duration, so a
// renderer calls it with the lock released (as it is while Run is going).
class DialogSession {
 public:
  virtual ~DialogSession() = default;

  virtual uint16_t Handle() const = 0;  // the dialog's window handle
  virtual const DialogTemplate& Template() const = 0;
  virtual Rect WindowRect() const = 0;  // the whole window, frame included
  virtual std::string Text(int16_t id) const = 0;
  virtual bool Checked(int16_t id) const = 0;
  virtual int16_t Focus() const = 0;  // id of the control with the focus, 0: none
  virtual bool Ended() const = 0;

  // The user's actions.  Each one that reaches the dialog procedure may end
  // the dialog; a renderer stops as soon as Ended() is true.
  virtual void SetFocus(int16_t id) = 0;   // a click into a control, or a move
  virtual void Tab(bool forward) = 0;      // Tab / Shift-Tab
  virtual void TypeText(int16_t id, std::string_view text) = 0;  // the edit's new text
  virtual void Toggle(int16_t id) = 0;     // a check box clicked or Space on it
  virtual void Press(int16_t id) = 0;      // a push button clicked
  virtual void Enter() = 0;                // the Enter key
  virtual void CloseBox() = 0;             // the close box (WM_CLOSE)
};

// One dialog on the screen, from creation to its end.
class DialogView {
 public:
  virtual ~DialogView() = default;  // takes the dialog off the screen
  // Shows the dialog and feeds the user's actions to `session` until it has
  // ended.  Called with the library lock released.  Returning while the
  // dialog is still open (the renderer has nothing more to give) makes the
  // dialog fail with -1.
  virtual void Run(DialogSession& session) = 0;
  // A message box over the dialog; the id of the button pressed (1 OK, 2
  // Cancel, 6 Yes, 7 No).  Called with the library lock released.
  virtual int16_t MessageBox(DialogSession& session, const char* text, const char* caption,
                             uint16_t style) = 0;
};

// The platform's dialog service.
class DialogUi {
 public:
  virtual ~DialogUi() = default;
  // The desktop, from (0, 0), in dialog units.
  virtual Rect Desktop() = 0;
  // Insets of the window frame around the template's client area, in dialog
  // units (left, top, right, bottom).
  virtual Rect Frame() = 0;
  // Creates the dialog of `tmpl` (not yet shown to the user); null when it
  // cannot be created.  Called with the library lock held: must not wait.
  virtual std::unique_ptr<DialogView> Create(const DialogTemplate& tmpl) = 0;
};

}  // namespace qv
