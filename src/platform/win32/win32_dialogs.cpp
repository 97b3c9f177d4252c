// The dialog service of the Win32 platform: answers from the file that
// QV_SETUP_ANSWERS names, else real Windows dialogs from the compiled
// templates.
#include "platform/win32/win32_dialogs.h"

#include <windows.h>
// The A form's macro would rename DialogView::MessageBox below.
#undef MessageBox

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/answers_dialogs.h"
#include "platform/dialog_ui.h"

namespace qv::win32 {
namespace {

constexpr int16_t kIdOk = 1, kIdCancel = 2, kIdAbort = 3, kIdNo = 7;

// The font of a template that names none, and of a service asked before any
// dialog was created: the one that every dialog of the library uses.
constexpr const char* kDefaultFont = "MS Sans Serif";
constexpr int16_t kDefaultFontSize = 8;

const char kModuleAnchor = 0;  // an address inside this module

// ---- message boxes -------------------------------------------------------------------

// The answer of a box that nobody can answer: No for Yes/No, Cancel where
// there is a Cancel button, Abort for Abort/Retry/Ignore, else OK.
int16_t UnansweredId(uint16_t style) {
  switch (style & 0x0F) {
    case 1: return kIdCancel;  // OK / Cancel
    case 2: return kIdAbort;   // Abort / Retry / Ignore
    case 3: return kIdCancel;  // Yes / No / Cancel
    case 4: return kIdNo;      // Yes / No
    case 5: return kIdCancel;  // Retry / Cancel
    default: return kIdOk;
  }
}

// The lines of a text ("\n", "\r\n" and "\r" end one), control characters
// shown as '?'.
std::vector<std::string> LinesOf(std::string_view text) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      lines.emplace_back();
    } else {
      lines.back() += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
    }
  }
  return lines;
}

// A box that could not be shown: "caption: text" on one line of stderr.
void WriteUnshownBox(const char* text, const char* caption) {
  std::string line = LinesOf(caption ? caption : "").front() + ":";
  for (const std::string& part : LinesOf(text ? text : "")) {
    if (!part.empty()) line += " " + part;
  }
  line += "\n";
  // Through the runtime's stderr, which the program may have redirected.
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// ---- dialog units ------------------------------------------------------------------------

// Pixels per 4 dialog units across (x) and per 8 down (y): the average
// character width and the height of the dialog's font, measured as Windows
// measures them for a dialog with a font of its own.
struct BaseUnits {
  int x;
  int y;
};

BaseUnits MeasureFont(const char* face, int16_t points) {
  const LONG fallback = GetDialogBaseUnits();
  BaseUnits units{LOWORD(fallback), HIWORD(fallback)};
  const HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return units;
  const int height = -MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72);
  const HFONT font = CreateFontA(height, 0, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                 DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
  if (font != nullptr) {
    const HGDIOBJ old = SelectObject(dc, font);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    TEXTMETRICA metrics{};
    SIZE extent{};
    if (GetTextMetricsA(dc, &metrics) &&
        GetTextExtentPoint32A(dc, kAlphabet, sizeof kAlphabet - 1, &extent) &&
        metrics.tmHeight > 0 && extent.cx > 0) {
      units = BaseUnits{(extent.cx / 26 + 1) / 2, static_cast<int>(metrics.tmHeight)};
    }
    SelectObject(dc, old);
    DeleteObject(font);
  }
  DeleteDC(dc);
  if (units.x <= 0 || units.y <= 0) units = BaseUnits{6, 13};
  return units;
}

// The base units of a font, measured once per face and size.
BaseUnits UnitsOf(const char* face, int16_t points) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int16_t>, BaseUnits> measured;
  if (face == nullptr || face[0] == '\0' || points <= 0) {
    face = kDefaultFont;
    points = kDefaultFontSize;
  }
  std::lock_guard<std::mutex> g(mu);
  auto key = std::make_pair(std::string(face), points);
  auto it = measured.find(key);
  if (it == measured.end()) it = measured.emplace(key, MeasureFont(face, points)).first;
  return it->second;
}

// Pixels to dialog units, to the nearest unit.
int16_t UnitsAcross(int pixels, const BaseUnits& u) {
  return static_cast<int16_t>(MulDiv(pixels, 4, u.x));
}
int16_t UnitsDown(int pixels, const BaseUnits& u) {
  return static_cast<int16_t>(MulDiv(pixels, 8, u.y));
}

// The window styles of a template, split as CreateWindowEx takes them.
std::pair<DWORD, DWORD> WindowStyles(uint32_t tmpl_style) {
  const DWORD window = tmpl_style & ~static_cast<DWORD>(0xFFFF);  // the DS_ bits go
  const DWORD ex = (tmpl_style & style::kModalFrame) ? WS_EX_DLGMODALFRAME : 0;
  return {window, ex};
}

// The template that this thread created a dialog of last: Frame() and
// Desktop() are asked for the dialog being made.
thread_local const DialogTemplate* t_last_template = nullptr;

// ---- the dialogs on the screen ---------------------------------------------------------------

std::mutex g_windows_mu;
std::map<uint16_t, HWND> g_windows;  // session handle -> window, while on the screen

class Win32View final : public DialogView {
 public:
  Win32View(HMODULE module, const DialogTemplate& tmpl) : module_(module), tmpl_(tmpl) {}

  ~Win32View() override = default;
  Win32View(const Win32View&) = delete;
  Win32View& operator=(const Win32View&) = delete;

  void Run(DialogSession& session) override {
    session_ = &session;
    // Fails at once (-1, error 1400) where there is no display; the session
    // is then still open and the dialog fails.
    DialogBoxParamA(module_, MAKEINTRESOURCEA(tmpl_.id), nullptr, &Procedure,
                    reinterpret_cast<LPARAM>(this));
    Forget();
    session_ = nullptr;
  }

  int16_t MessageBox(DialogSession& /*session*/, const char* text, const char* caption,
                     uint16_t style) override {
    ++boxes_;  // the dialog takes no actions while the box is up
    const int16_t answer = ShowMessageBox(window_, text, caption, style);
    --boxes_;
    return answer;
  }

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrA(window, DWLP_USER, lparam);
      reinterpret_cast<Win32View*>(lparam)->Start(window);
      return FALSE;  // the focus is the session's, set by Start
    }
    auto* view = reinterpret_cast<Win32View*>(GetWindowLongPtrA(window, DWLP_USER));
    if (view == nullptr || view->window_ != window) return FALSE;
    switch (message) {
      case WM_COMMAND:
        view->Command(LOWORD(wparam), HIWORD(wparam));
        return TRUE;
      case WM_CLOSE:
        view->Act([](DialogSession& s) { s.CloseBox(); });
        return TRUE;
      case WM_DESTROY:
        view->Forget();
        return FALSE;
      default:
        return FALSE;
    }
  }

  void Start(HWND window) {
    window_ = window;
    {
      std::lock_guard<std::mutex> g(g_windows_mu);
      g_windows[session_->Handle()] = window;
    }
    // The window has the template's size already; the session's size is the
    // same one in dialog units.  Only a later change of it is carried over.
    shown_rect_ = session_->WindowRect();
    shown_rect_valid_ = false;
    Show();
    shown_rect_valid_ = true;
  }

  void Forget() {
    std::lock_guard<std::mutex> g(g_windows_mu);
    if (session_ != nullptr) {
      auto it = g_windows.find(session_->Handle());
      if (it != g_windows.end() && it->second == window_) g_windows.erase(it);
    }
  }

  const ControlTemplate* Control(int id) const {
    for (const ControlTemplate& c : tmpl_.controls) {
      if (c.id == id && c.id >= 0) return &c;
    }
    return nullptr;
  }

  // The id of the control of this dialog that has the focus, 0: none.
  int16_t WindowFocus() const {
    const HWND focus = GetFocus();
    if (focus == nullptr || GetParent(focus) != window_) return 0;
    const int id = GetDlgCtrlID(focus);
    return Control(id) != nullptr ? static_cast<int16_t>(id) : 0;
  }

  void Command(int id, int code) {
    if (updating_ || boxes_ > 0) return;  // the echo of Show's own changes
    const ControlTemplate* c = Control(id);
    if (c == nullptr) {
      // IDOK comes from the Enter key, IDCANCEL from Esc (no control has
      // these ids).
      if (id == IDOK) Act([](DialogSession& s) { s.Enter(); });
      if (id == IDCANCEL) Act([](DialogSession& s) { s.CloseBox(); });
      return;
    }
    const int16_t cid = c->id;
    switch (KindOf(*c)) {
      case ControlKind::kEdit:
        if (code == EN_CHANGE) {
          const std::string text = ItemText(cid);
          Act([&](DialogSession& s) { s.TypeText(cid, text); });
        } else if (code == EN_SETFOCUS) {
          Act([&](DialogSession& s) { s.SetFocus(cid); });
        }
        break;
      case ControlKind::kCheckBox:
        if (code == BN_CLICKED) Act([&](DialogSession& s) { s.Toggle(cid); });
        break;
      case ControlKind::kPushButton:
        if (code == BN_CLICKED) Act([&](DialogSession& s) { s.Press(cid); });
        break;
      default:
        break;
    }
  }

  // One action of the user: a focus moved in the window since the last one
  // is told to the session first; afterwards the window shows the session's
  // state, or goes once the session has ended.
  template <typename F>
  void Act(F&& action) {
    if (session_ == nullptr || window_ == nullptr || session_->Ended()) return;
    const int16_t focus = WindowFocus();
    if (focus != 0 && focus != session_->Focus()) session_->SetFocus(focus);
    action(*session_);
    if (session_->Ended()) {
      EndDialog(window_, 0);  // the result is the session's
      return;
    }
    Show();
  }

  std::string ItemText(int id) const {
    const HWND item = GetDlgItem(window_, id);
    if (item == nullptr) return {};
    std::string text(static_cast<size_t>(GetWindowTextLengthA(item)) + 1, '\0');
    text.resize(static_cast<size_t>(GetWindowTextA(item, text.data(), static_cast<int>(text.size()))));
    return text;
  }

  // The session's state into the window: texts, check marks, focus, place
  // and size.  The notifications that these changes cause are not actions.
  void Show() {
    updating_ = true;
    const int16_t focus = session_->Focus();
    for (const ControlTemplate& c : tmpl_.controls) {
      if (c.id < 0) continue;
      const HWND item = GetDlgItem(window_, c.id);
      if (item == nullptr) continue;
      switch (KindOf(c)) {
        case ControlKind::kEdit: {
          const std::string text = session_->Text(c.id);
          if (ItemText(c.id) != text) {
            SetWindowTextA(item, text.c_str());
            if (c.id == focus) {  // the caret stays at the end of what was typed
              SendMessageA(item, EM_SETSEL, text.size(), text.size());
            }
          }
          break;
        }
        case ControlKind::kCheckBox: {
          const UINT want = session_->Checked(c.id) ? BST_CHECKED : BST_UNCHECKED;
          if (IsDlgButtonChecked(window_, c.id) != want) CheckDlgButton(window_, c.id, want);
          break;
        }
        default:
          break;
      }
    }
    if (focus != 0 && focus != WindowFocus()) {
      if (const HWND item = GetDlgItem(window_, focus)) {
        SendMessageA(window_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
      }
    }
    const Rect r = session_->WindowRect();
    if (!shown_rect_valid_ || !(r == shown_rect_)) {
      RECT px{r.left, r.top, r.right, r.bottom};
      MapDialogRect(window_, &px);
      const bool same_size = shown_rect_.right - shown_rect_.left == r.right - r.left &&
                             shown_rect_.bottom - shown_rect_.top == r.bottom - r.top;
      SetWindowPos(window_, nullptr, px.left, px.top, px.right - px.left, px.bottom - px.top,
                   SWP_NOZORDER | SWP_NOACTIVATE | (same_size ? SWP_NOSIZE : 0));
      shown_rect_ = r;
    }
    updating_ = false;
  }

  const HMODULE module_;
  const DialogTemplate& tmpl_;
  DialogSession* session_ = nullptr;
  HWND window_ = nullptr;
  bool updating_ = false;  // Show is changing the controls
  int boxes_ = 0;          // message boxes over the dialog that are up
  Rect shown_rect_;        // the session's window rectangle that the window has
  bool shown_rect_valid_ = false;
};

class RealDialogUi final : public DialogUi {
 public:
  Rect Desktop() override {
    const BaseUnits u = Units(t_last_template);
    return Rect{0, 0, UnitsAcross(GetSystemMetrics(SM_CXSCREEN), u),
                UnitsDown(GetSystemMetrics(SM_CYSCREEN), u)};
  }

  Rect Frame() override {
    const DialogTemplate* tmpl = t_last_template;
    const auto [style, ex] =
        WindowStyles(tmpl != nullptr ? tmpl->style
                                     : style::kPopup | style::kCaption | style::kThickFrame |
                                           style::kModalFrame);
    RECT r{0, 0, 0, 0};
    if (!AdjustWindowRectEx(&r, style, FALSE, ex)) return Rect{};
    const BaseUnits u = Units(tmpl);
    return Rect{UnitsAcross(-r.left, u), UnitsDown(-r.top, u), UnitsAcross(r.right, u),
                UnitsDown(r.bottom, u)};
  }

  std::unique_ptr<DialogView> Create(const DialogTemplate& tmpl) override {
    const HMODULE module = LibraryModule();
    // A module without the compiled template cannot show the dialog.
    if (module == nullptr || FindResourceA(module, MAKEINTRESOURCEA(tmpl.id), RT_DIALOG) ==
                                 nullptr) {
      return nullptr;
    }
    t_last_template = &tmpl;
    return std::make_unique<Win32View>(module, tmpl);
  }

 private:
  static BaseUnits Units(const DialogTemplate* tmpl) {
    return tmpl != nullptr ? UnitsOf(tmpl->font_name, tmpl->font_size)
                           : UnitsOf(kDefaultFont, kDefaultFontSize);
  }
};

}  // namespace

HINSTANCE LibraryModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          &kModuleAnchor, &module)) {
    return nullptr;
  }
  return module;
}

DialogUi* Win32DialogUi() {
  static std::mutex mu;
  // One service per answers file for the life of the process (it counts the
  // showings of each dialog); never destroyed while a dialog may use it.
  static auto* answers = new std::map<std::string, std::unique_ptr<AnswersDialogUi>>();
  static auto* real = new RealDialogUi();

  // From the process's environment itself, so that a value set with
  // SetEnvironmentVariableA counts as much as one set with _putenv.
  char path[MAX_PATH * 4];
  const DWORD n = GetEnvironmentVariableA("QV_SETUP_ANSWERS", path, sizeof path);
  std::lock_guard<std::mutex> g(mu);
  if (n > 0 && n < sizeof path) {
    std::unique_ptr<AnswersDialogUi>& ui = (*answers)[path];
    if (!ui) ui = std::make_unique<AnswersDialogUi>(path);
    return ui.get();
  }
  return real;
}

HWND DialogWindow(uint16_t handle) {
  std::lock_guard<std::mutex> g(g_windows_mu);
  auto it = g_windows.find(handle);
  return it != g_windows.end() ? it->second : nullptr;
}

int16_t ShowMessageBox(HWND owner, const char* text, const char* caption, uint16_t style) {
  const int answer = MessageBoxA(owner, text ? text : "", caption ? caption : "", style);
  if (answer > 0) return static_cast<int16_t>(answer);
  // No box could be shown (no display: error 1400; Windows gives 0, Wine the
  // -1 of the dialog that it could not make), so nobody can answer.
  WriteUnshownBox(text, caption);
  return UnansweredId(style);
}

}  // namespace qv::win32
