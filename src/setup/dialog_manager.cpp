// The dialog manager: the state of the dialogs that are up, the dispatch of
// their messages to the dialog procedures, and the window services.
#include "setup/dialog_manager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "setup/dialog_templates.h"

namespace qv::dlg {
namespace {

// Runs modal dialogs over a pluggable renderer. DialogBox builds a Dialog on its stack, sends it
// kWmInitDialog and hands it to the renderer's Run with the library lock released. The renderer
// reports user input through the DialogSession methods, which retake the lock, update the control
// state and dispatch messages to the dialog procedure. The procedure knows only a window handle;
// the free functions look that up in g_open to read or change the dialog. EndDialog merely marks
// the dialog as ended, and its result is returned once Run comes back.
constexpr QV_HWND kDesktop = 0x0010;

// Procedure instances: slot i holds instance i + 1.  Guarded by the library lock.
std::array<DialogProc, kMaxProcInstances> g_instances{};

// Instance 1 is slot 0. Instance 0, a number past the table and a freed slot all give null.
DialogProc ProcOf(ProcInstance instance) {
  if (instance == 0 || instance > kMaxProcInstances) return nullptr;
  return g_instances[instance - 1];
}

// Decides what SetFocus accepts; tabbing goes by the kTabStop style instead.
bool Focusable(const ControlTemplate& c) {
  const ControlKind kind = KindOf(c);
  return kind == ControlKind::kEdit || kind == ControlKind::kCheckBox ||
         kind == ControlKind::kPushButton;
}

class Dialog;
// Not owning: each Dialog enters itself in its constructor and leaves in its destructor.
std::vector<Dialog*> g_open;  // the dialogs that are up; guarded by the library lock
QV_HWND g_next_handle = 0x0100;

// One dialog that is up: its window, its controls' state and its procedure.
class Dialog final : public DialogSession {
 public:
  struct Control {
    const ControlTemplate* tmpl;
    std::string text;
    uint16_t check = 0;
    size_t limit = kMaxControlText;  // characters an edit control takes
  };

  // Registers the dialog as its last step, so the handle already resolves when DialogBox sends
  // kWmInitDialog. The template and the view are only referred to and must outlive the dialog.
  Dialog(const DialogTemplate& tmpl, DialogProc proc, QV_HWND handle, DialogView* view,
         Rect window)
      : tmpl_(tmpl), proc_(proc), handle_(handle), view_(view), window_(window),
        thread_(std::this_thread::get_id()) {
    controls_.reserve(tmpl.controls.size());
    for (const ControlTemplate& c : tmpl.controls) {
      controls_.push_back(Control{&c, c.text ? c.text : "", 0, kMaxControlText});
    }
    g_open.push_back(this);
  }

  // Erases by address rather than popping the last entry, since dialogs of different threads need
  // not close in reverse order of opening.
  ~Dialog() override { std::erase(g_open, this); }

  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // ---- the manager's side (the library lock held) ----------------------------

  int16_t Dispatch(uint16_t message, uint16_t wparam, int32_t lparam) {
    // Runs with the lock held; window functions called by the procedure open a nested ExportScope
    // on the same thread.
    return proc_(handle_, message, wparam, lparam);
  }

  // The pointer stays good for the dialog's life, as controls_ does not grow after construction.
  Control* Find(int16_t id) {
    for (Control& c : controls_) {
      if (c.tmpl->id == id) return &c;
    }
    return nullptr;
  }

  // Moves the focus to the next (or previous) tab stop after the current one.
  void MoveFocus(bool forward) {
    const int n = static_cast<int>(controls_.size());
    if (n == 0) return;
    int i = focus_;
    // At most n steps, the last of which lands on the starting control again: a sole tab stop
    // keeps the focus, and without a tab stop focus_ stays as it was.
    for (int step = 0; step < n; ++step) {
      // With 3 controls, forward goes from 2 to 0 and backward from 0 to 2; from -1 (no focus)
      // forward starts at 0 and backward at 2.
      i = forward ? (i + 1) % n : (i <= 0 ? n - 1 : i - 1);
      if (controls_[i].tmpl->style & style::kTabStop) {
        focus_ = i;
        return;
      }
    }
  }

  void FocusFirstTabStop() {
    focus_ = -1;
    MoveFocus(true);
  }

  // Only records the end. The object lives on until DialogBox leaves its block, and input arriving
  // meanwhile is ignored because the session methods test ended_.
  void End(int16_t code) {
    ended_ = true;
    code_ = code;
  }

  bool ended() const { return ended_; }
  int16_t code() const { return code_; }
  bool has_focus() const { return focus_ >= 0; }
  DialogView* view() const { return view_; }
  bool OwnedByThisThread() const { return thread_ == std::this_thread::get_id(); }
  Rect& window() { return window_; }

  // ---- DialogSession (the renderer's side, the lock released) ---------------------

  uint16_t Handle() const override { return handle_; }
  // Takes no lock, like Handle: neither value changes after construction.
  const DialogTemplate& Template() const override { return tmpl_; }

  Rect WindowRect() const override {
    ExportScope scope;
    return window_;
  }

  // Returns a copy, so the renderer can use it after the lock is gone. An unknown id gives an
  // empty string.
  std::string Text(int16_t id) const override {
    ExportScope scope;
    const Control* c = const_cast<Dialog*>(this)->Find(id);
    return c ? c->text : std::string();
  }

  bool Checked(int16_t id) const override {
    ExportScope scope;
    const Control* c = const_cast<Dialog*>(this)->Find(id);
    return c && c->check != 0;
  }

  int16_t Focus() const override {
    ExportScope scope;
    return focus_ >= 0 ? controls_[focus_].tmpl->id : 0;
  }

  bool Ended() const override {
    ExportScope scope;
    return ended_;
  }

  // Takes a focusable control even if it is not a tab stop; other ids leave the focus alone.
  void SetFocus(int16_t id) override {
    ExportScope scope;
    if (ended_) return;
    const int i = IndexOf(id);
    if (i >= 0 && Focusable(*controls_[i].tmpl)) focus_ = i;
  }

  void Tab(bool forward) override {
    ExportScope scope;
    if (!ended_) MoveFocus(forward);
  }

  // Replaces the whole text rather than appending, and sends the procedure no message. With a
  // limit of 4, "abcdef" is stored as "abcd".
  void TypeText(int16_t id, std::string_view text) override {
    ExportScope scope;
    const int i = IndexOf(id);
    if (ended_ || i < 0 || KindOf(*controls_[i].tmpl) != ControlKind::kEdit) return;
    focus_ = i;
    controls_[i].text.assign(text.substr(0, controls_[i].limit));
  }

  void Toggle(int16_t id) override {
    ExportScope scope;
    const int i = IndexOf(id);
    if (ended_ || i < 0 || KindOf(*controls_[i].tmpl) != ControlKind::kCheckBox) return;
    focus_ = i;
    // Flipped before the dispatch, so a procedure that calls IsButtonChecked in its handler sees
    // the new state.
    controls_[i].check = controls_[i].check ? 0 : 1;
    Dispatch(kWmCommand, static_cast<uint16_t>(id), 0);  // BN_CLICKED
  }

  void Press(int16_t id) override {
    ExportScope scope;
    const int i = IndexOf(id);
    if (ended_ || i < 0 || KindOf(*controls_[i].tmpl) != ControlKind::kPushButton) return;
    // Set before the dispatch, so that a focus move made by the procedure is not overwritten.
    focus_ = i;
    Dispatch(kWmCommand, static_cast<uint16_t>(id), 0);
  }

  void Enter() override {
    ExportScope scope;
    // The dialogs have no default push button: Enter is always the command IDOK.
    if (!ended_) Dispatch(kWmCommand, kIdEnter, 0);
  }

  // Does not end the dialog itself; the procedure decides, by calling EndDialog or not.
  void CloseBox() override {
    ExportScope scope;
    if (!ended_) Dispatch(kWmClose, 0, 0);
  }

 private:
  int IndexOf(int16_t id) const {
    for (size_t i = 0; i < controls_.size(); ++i) {
      if (controls_[i].tmpl->id == id) return static_cast<int>(i);
    }
    return -1;
  }

  const DialogTemplate& tmpl_;
  const DialogProc proc_;
  const QV_HWND handle_;
  // Owned by DialogBox, which destroys it after the dialog.
  DialogView* const view_;
  Rect window_;
  const std::thread::id thread_;
  std::vector<Control> controls_;
  // Index into controls_, not a control id; -1 while nothing has the focus.
  int focus_ = -1;
  bool ended_ = false;
  int16_t code_ = 0;
};

Dialog* FindDialog(QV_HWND window) {
  if (window == 0) return nullptr;
  for (Dialog* d : g_open) {
    if (d->Handle() == window) return d;
  }
  return nullptr;
}

// A window handle that no window has: never 0, never the desktop's.
QV_HWND NewHandle() {
  // The counter can wrap round to handles still in use, hence the lookup; the bound ends the
  // search when none is free.
  for (int tries = 0; tries < 0x10000; ++tries) {
    const QV_HWND h = g_next_handle++;
    if (h != 0 && h != kDesktop && FindDialog(h) == nullptr) return h;
  }
  return 0;
}

// Saturates instead of wrapping: 40000 becomes 32767, not -25536.
int16_t Clamp16(int value) {
  return static_cast<int16_t>(std::clamp(value, -32768, 32767));
}

}  // namespace

// ---- procedure instances ------------------------------------------------------------

ProcInstance MakeProcInstance(DialogProc proc) {
  ExportScope scope;
  if (proc == nullptr) return 0;
  // Takes the lowest free slot. Registering one procedure twice gives two instances, each to be
  // freed; 0 means null or a full table.
  for (int i = 0; i < kMaxProcInstances; ++i) {
    if (g_instances[i] == nullptr) {
      g_instances[i] = proc;
      return static_cast<ProcInstance>(i + 1);
    }
  }
  return 0;
}

// The number may be handed out again afterwards. A dialog already up is unaffected, having its own
// copy of the procedure pointer.
void FreeProcInstance(ProcInstance instance) {
  ExportScope scope;
  if (instance != 0 && instance <= kMaxProcInstances) g_instances[instance - 1] = nullptr;
}

// ---- modal dialogs -------------------------------------------------------------------

int16_t DialogBox(int16_t template_id, QV_HWND /*owner*/, ProcInstance instance) {
  ExportScope scope;
  const DialogProc proc = ProcOf(instance);
  const DialogTemplate* tmpl = FindDialogTemplate(template_id);
  DialogUi* ui = P().Dialogs();
  if (proc == nullptr || tmpl == nullptr || ui == nullptr) return -1;
  std::unique_ptr<DialogView> view = ui->Create(*tmpl);
  if (!view) return -1;
  const QV_HWND handle = NewHandle();
  if (handle == 0) return -1;

  // The template's place; the frame around the client area comes from the renderer.
  const Rect frame = ui->Frame();
  Rect window;
  window.left = tmpl->x;
  window.top = tmpl->y;
  // The template's cx is the client width, so both frame sides are added: x 10, cx 200 and sides
  // of 4 give a right edge of 218.
  window.right = Clamp16(tmpl->x + frame.left + tmpl->cx + frame.right);
  window.bottom = Clamp16(tmpl->y + frame.top + tmpl->cy + frame.bottom);

  // Stays -1, the same value as for a failed start, when Run returns without EndDialog having been
  // called.
  int16_t result = -1;
  {
    Dialog dialog(*tmpl, proc, handle, view.get(), window);
    // A nonzero answer asks for the default focus, unless the procedure has already placed it, for
    // example with NextControl.
    if (dialog.Dispatch(kWmInitDialog, 0, 0) != 0 && !dialog.has_focus()) {
      dialog.FocusFirstTabStop();
    }
    // The procedure may have called EndDialog during kWmInitDialog; the dialog is then never run.
    if (!dialog.ended()) {
      // Holding the lock through Run would block other threads' library calls for as long as the
      // dialog is up.
      YieldScope yield;
      view->Run(dialog);
    }
    if (dialog.ended()) result = dialog.code();
  }
  // After the block, so no registered dialog ever points to a destroyed view.
  view.reset();
  return result;
}

bool EndDialog(QV_HWND dialog, int16_t result) {
  ExportScope scope;
  Dialog* d = FindDialog(dialog);
  if (d == nullptr) return false;
  d->End(result);
  return true;
}

bool IsDialog(QV_HWND window) {
  ExportScope scope;
  return FindDialog(window) != nullptr;
}

// ---- controls ----------------------------------------------------------------------------

uint16_t GetItemText(QV_HWND dialog, int16_t id, char* buffer, uint16_t size) {
  ExportScope scope;
  if (buffer == nullptr || size == 0) return 0;
  // Set before the lookup, so an unknown dialog or control leaves an empty string.
  buffer[0] = '\0';
  Dialog* d = FindDialog(dialog);
  Dialog::Control* c = d ? d->Find(id) : nullptr;
  if (c == nullptr) return 0;
  // One byte is kept for the NUL: a size of 8 takes up to 7 characters, and the returned count
  // leaves the NUL out.
  const size_t n = std::min<size_t>(c->text.size(), size - 1u);
  std::memcpy(buffer, c->text.data(), n);
  buffer[n] = '\0';
  return static_cast<uint16_t>(n);
}

void SetItemText(QV_HWND dialog, int16_t id, const char* text) {
  ExportScope scope;
  Dialog* d = FindDialog(dialog);
  Dialog::Control* c = d ? d->Find(id) : nullptr;
  if (c == nullptr || KindOf(*c->tmpl) != ControlKind::kEdit) return;
  // Bounded by kMaxControlText only; the control's own limit applies to typed text. Null clears
  // the control.
  c->text.assign(text ? text : "", text ? strnlen(text, kMaxControlText) : 0);
}

void LimitText(QV_HWND dialog, int16_t id, size_t limit) {
  ExportScope scope;
  Dialog* d = FindDialog(dialog);
  Dialog::Control* c = d ? d->Find(id) : nullptr;
  if (c == nullptr || KindOf(*c->tmpl) != ControlKind::kEdit) return;
  c->limit = std::min(limit, kMaxControlText);
  // Text already present is cut to the new limit at once.
  if (c->text.size() > c->limit) c->text.resize(c->limit);
}

uint16_t IsButtonChecked(QV_HWND dialog, int16_t id) {
  ExportScope scope;
  Dialog* d = FindDialog(dialog);
  Dialog::Control* c = d ? d->Find(id) : nullptr;
  if (c == nullptr || KindOf(*c->tmpl) != ControlKind::kCheckBox) return 0;
  return c->check ? 1 : 0;
}

// Sends no message, unlike Toggle, so a procedure can call it from a handler without being
// re-entered.
void CheckButton(QV_HWND dialog, int16_t id, uint16_t state) {
  ExportScope scope;
  Dialog* d = FindDialog(dialog);
  Dialog::Control* c = d ? d->Find(id) : nullptr;
  if (c == nullptr || KindOf(*c->tmpl) != ControlKind::kCheckBox) return;
  c->check = state ? 1 : 0;
}

void NextControl(QV_HWND dialog) {
  ExportScope scope;
  if (Dialog* d = FindDialog(dialog)) d->MoveFocus(true);
}

int16_t MessageBoxOver(QV_HWND dialog, const char* text, const char* caption, uint16_t style) {
  ExportScope scope;
  Dialog* d = FindDialog(dialog);
  // A host program's handler takes every box, also one over a dialog: the
  // host draws its own boxes whichever renderer draws the dialog.
  if (d == nullptr || !d->OwnedByThisThread() || M().handler != nullptr) {
    return ShowMessage(dialog, text, caption, style);
  }
  const int saved_errno = Errno();
  int16_t answer;
  {
    YieldScope yield;
    answer = d->view()->MessageBox(*d, text ? text : "", caption ? caption : "", style);
  }
  // Restored after the YieldScope has ended, so neither the box nor retaking the lock alters the
  // caller's errno.
  Errno() = saved_errno;
  return answer;
}

// ---- windows ----------------------------------------------------------------------------

QV_HWND DesktopWindow() { return kDesktop; }

bool GetWindowRect(QV_HWND window, Rect* rect) {
  ExportScope scope;
  if (rect == nullptr) return false;
  if (window == kDesktop) {
    DialogUi* ui = P().Dialogs();
    if (ui == nullptr) return false;
    *rect = ui->Desktop();
    return true;
  }
  Dialog* d = FindDialog(window);
  if (d == nullptr) return false;
  *rect = d->window();
  return true;
}

// Updates only the stored rectangle, which the renderer reads through WindowRect. cx and cy are a
// size, not a corner.
bool SetWindowPos(QV_HWND window, QV_HWND /*insert_after*/, int16_t x, int16_t y, int16_t cx,
                  int16_t cy, uint16_t flags) {
  ExportScope scope;
  Dialog* d = FindDialog(window);
  if (d == nullptr) return false;
  Rect& r = d->window();
  const int width = (flags & kSwpNoSize) ? r.right - r.left : cx;
  const int height = (flags & kSwpNoSize) ? r.bottom - r.top : cy;
  const int left = (flags & kSwpNoMove) ? r.left : x;
  const int top = (flags & kSwpNoMove) ? r.top : y;
  // Built from values taken before r is overwritten, so a pure move keeps the size: 10..110 moved
  // to 50 becomes 50..150. At the edge of the range the size shrinks instead: left 32700 with
  // width 100 ends at 32767.
  r = Rect{Clamp16(left), Clamp16(top), Clamp16(left + width), Clamp16(top + height)};
  return true;
}

}  // namespace qv::dlg
