// Dialogs on the process's terminal, drawn with ncurses on /dev/tty (so that
// redirected standard streams do not matter).
#define NCURSES_NOMACROS
#include "platform/posix/terminal_dialogs.h"

#include <curses.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace qv {
namespace {

constexpr char kTty[] = "/dev/tty";

// Message box styles and answers (Windows MB_ and ID values).
constexpr uint16_t kMbTypeMask = 0x000F;
constexpr uint16_t kMbOkCancel = 0x0001;
constexpr uint16_t kMbYesNo = 0x0004;
constexpr int16_t kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7;
constexpr int kCtrlL = 12;  // redraws the screen

// One dialog on the terminal at a time.
std::mutex g_terminal;

// Rounds towards minus infinity for a positive `b`, where plain division would round towards zero:
// FloorDiv(-5, 4) is -2. Controls and windows with negative coordinates therefore land in the
// right cell.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int CeilDiv(int a, int b) { return -FloorDiv(-a, b); }

// A control without lines, such as an edit field or a black rectangle, still takes one row.
int LastRow(const CellControl& c) {
  return c.row + std::max<int>(1, static_cast<int>(c.lines.size())) - 1;
}

// Compares half-open column ranges, so controls that merely touch do not overlap. The first
// argument counts with its full cell width even where its text is shorter; the second counts only
// with what is drawn.
bool ColumnsOverlap(const CellControl& a, const CellControl& b) {
  const int a_end = a.col + std::max(a.cols, DrawnWidth(a));
  const int b_end = b.col + DrawnWidth(b);
  return a.col < b_end && b.col < a_end;
}

// A row is 8 dialog units high, so 16 units is the least height that gives a text two rows.
bool IsTallText(const CellControl& c) {
  return c.kind == ControlKind::kText && c.control->cy >= 16;
}

}  // namespace

// ---- layout ----------------------------------------------------------------------------

std::vector<std::string> WrapText(std::string_view text, int width) {
  std::vector<std::string> lines;
  // With a width of 0 the cut below would remove nothing and the loop would not end.
  if (width < 1) width = 1;
  size_t start = 0;
  // The test is <= so that an empty text, or one ending in a newline, still yields an empty last
  // line; the result is never an empty vector.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view para = text.substr(start, end - start);
    if (para.empty()) lines.emplace_back();
    while (!para.empty()) {
      if (static_cast<int>(para.size()) <= width) {
        lines.emplace_back(para);
        break;
      }
      // Break at the last blank that leaves the line within the width.
      size_t cut = para.substr(0, width + 1).find_last_of(' ');
      size_t next;
      // The search covers one character more than the width, so a blank just past a full line
      // counts: "hello world" at width 5 breaks at index 5 into "hello" and "world". A blank at
      // index 0 is no use as a break, since the line before it would be empty, so the text is then
      // cut at the width.
      if (cut == std::string_view::npos || cut == 0) {
        cut = width;  // a word longer than the line
        next = cut;
      } else {
        // Trailing blanks are cut from the line, but `next` stays at the blank that was found; the
        // blanks from there on are dropped before the next line starts.
        next = cut;
        while (cut > 0 && para[cut - 1] == ' ') --cut;
      }
      lines.emplace_back(para.substr(0, cut));
      para.remove_prefix(next);
      while (!para.empty() && para.front() == ' ') para.remove_prefix(1);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  // Drops the empty line that a final newline leaves, but keeps the single line of an empty text.
  if (!lines.empty() && lines.back().empty() && lines.size() > 1) lines.pop_back();
  return lines;
}

// The number of columns a control takes when drawn in full, which for check boxes and buttons may
// exceed `cols`. Layout, drawing and mouse hits all use it, so a change in how a control is drawn
// must be made here too.
int DrawnWidth(const CellControl& c) {
  const int label = c.lines.empty() ? 0 : static_cast<int>(c.lines[0].size());
  switch (c.kind) {
    case ControlKind::kText: {
      int w = 0;
      for (const std::string& line : c.lines) w = std::max<int>(w, static_cast<int>(line.size()));
      return w;
    }
    case ControlKind::kCheckBox:
      return 4 + label;  // "[X] label"
    case ControlKind::kPushButton:
      return std::max(c.cols, label + 2);  // "[label]"
    case ControlKind::kEdit:
    case ControlKind::kBlackRect:
      return c.cols;
  }
  return c.cols;
}

// Turns dialog units into character cells, 4 units to a column and 8 to a row, in three passes:
// place every control, make room for tall texts, then align bullets. The order matters, because
// bullets copy the final row of their text.
TerminalLayout LayOutDialog(const DialogTemplate& tmpl) {
  TerminalLayout layout;
  layout.cols = CeilDiv(tmpl.cx, 4);
  layout.rows = CeilDiv(tmpl.cy, 8);
  for (const ControlTemplate& c : tmpl.controls) {
    // The cell keeps a pointer to the template's control, so the template must outlive the layout.
    CellControl cell{&c, KindOf(c), 0, 0, 1, {}};
    cell.col = FloorDiv(c.x, 4);
    // Both edges are rounded outwards, so a control never loses a part of its width: x 10 and cx
    // 50 give columns 2 up to 15, that is 13 cells.
    cell.cols = std::max(1, CeilDiv(c.x + c.cx, 4) - cell.col);
    const std::string_view text = c.text ? c.text : "";
    if (cell.kind == ControlKind::kText) {
      cell.lines = WrapText(text, cell.cols);
    } else if (cell.kind != ControlKind::kBlackRect && cell.kind != ControlKind::kEdit) {
      cell.lines = {std::string(text)};
    }
    if (IsTallText(cell)) {
      cell.row = FloorDiv(c.y + 4, 8);  // the middle of its first line
    } else {
      // The middle decides the row, so controls of different heights on one line of the dialog
      // meet in the same row: y 20 with cy 14 gives 27 / 8, row 3.
      cell.row = FloorDiv(c.y + c.cy / 2, 8);
      // A text less than two rows high shows only its first wrapped line.
      if (cell.lines.size() > 1) cell.lines.resize(1);
    }
    layout.controls.push_back(std::move(cell));
  }

  // Tall texts get the rows they need where the rows around them allow.
  for (CellControl& t : layout.controls) {
    if (!IsTallText(t)) continue;
    const int need = static_cast<int>(t.lines.size());
    int limit = layout.rows;  // the first row below taken by another control
    int floor_row = 0;        // the first row above that is free
    for (const CellControl& o : layout.controls) {
      if (&o == &t || !ColumnsOverlap(t, o)) continue;
      // Controls that start in the same row as the text limit it in neither direction.
      if (o.row > t.row) limit = std::min(limit, o.row);
      if (LastRow(o) < t.row) floor_row = std::max(floor_row, LastRow(o) + 1);
    }
    // Moves the text up only as far as needed, and not into an occupied row above. With the limit
    // at row 10, four lines starting at row 8 move to row 6; if row 6 is taken they start at row 7
    // and the fourth line is dropped below.
    if (t.row + need > limit) t.row = std::max(floor_row, limit - need);
    // At least one line stays, even when there is no free row.
    const int room = std::max(1, limit - t.row);
    if (need > room) t.lines.resize(room);
  }

  // A black rectangle beside a text (a bullet) stays with that text's first line.
  for (CellControl& b : layout.controls) {
    if (b.kind != ControlKind::kBlackRect) continue;
    // Compared in dialog units rather than cells, as rounding and the pass above may have put the
    // two in different rows. The first matching text in template order wins.
    const int middle = b.control->y + b.control->cy / 2;
    for (const CellControl& t : layout.controls) {
      if (t.kind == ControlKind::kText && t.control->x > b.control->x &&
          t.control->y <= middle && middle < t.control->y + t.control->cy) {
        b.row = t.row;
        break;
      }
    }
  }
  return layout;
}

// ---- drawing ----------------------------------------------------------------------------

namespace {

// Puts `text` at a screen cell, clipped to the screen and to [left, right).
void Put(int row, int col, std::string_view text, int left, int right, attr_t attrs = 0) {
  const int screen_rows = getmaxy(stdscr), screen_cols = getmaxx(stdscr);
  if (row < 0 || row >= screen_rows) return;
  left = std::max(left, 0);
  right = std::min(right, screen_cols);
  for (size_t i = 0; i < text.size(); ++i) {
    const int c = col + static_cast<int>(i);
    if (c < left || c >= right) continue;
    // Without this cast a byte above 0x7F could be negative and spill into the attribute bits of
    // the chtype.
    unsigned char ch = static_cast<unsigned char>(text[i]);
    // One byte fills exactly one cell, which the column arithmetic relies on; a raw tab or newline
    // would move the curses cursor instead.
    if (ch < 0x20 || ch > 0x7E) ch = '?';
    mvwaddch(stdscr, row, c, static_cast<chtype>(ch) | attrs);
  }
}

// Fills the inside with blanks as well, so a message box hides the dialog beneath it. Cells off
// the screen are skipped one by one.
void PutFrame(int top, int left, int height, int width, std::string_view caption) {
  const int screen_rows = getmaxy(stdscr), screen_cols = getmaxx(stdscr);
  auto put = [&](int r, int c, chtype ch) {
    if (r >= 0 && r < screen_rows && c >= 0 && c < screen_cols) mvwaddch(stdscr, r, c, ch);
  };
  const int bottom = top + height - 1, right = left + width - 1;
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) {
      chtype ch = ' ';
      if (r == top || r == bottom) ch = ACS_HLINE;
      if (c == left || c == right) ch = ACS_VLINE;
      // Corners are tested after the edges, because a corner cell also matches both edge tests.
      if (r == top && c == left) ch = ACS_ULCORNER;
      if (r == top && c == right) ch = ACS_URCORNER;
      if (r == bottom && c == left) ch = ACS_LLCORNER;
      if (r == bottom && c == right) ch = ACS_LRCORNER;
      put(r, c, ch);
    }
  }
  if (!caption.empty() && width > 4) {
    // The caption may take width - 4 characters: two corners and the blanks on either side make up
    // the rest. A 30-character caption in a frame 20 wide is cut to 16 and fills the top edge
    // between the corners.
    std::string shown = " " + std::string(caption.substr(0, width - 4)) + " ";
    const int col = left + (width - static_cast<int>(shown.size())) / 2;
    Put(top, col, shown, left + 1, right, A_BOLD);
  }
}

struct Button {
  int16_t id;
  const char* label;
};

// The order has meaning for MessageBox: the first button has the focus at the start, and the last
// is the answer when the terminal fails. Types other than these get a plain OK.
std::vector<Button> ButtonsOf(uint16_t style) {
  switch (style & kMbTypeMask) {
    case kMbYesNo:
      return {{kIdYes, "Yes"}, {kIdNo, "No"}};
    case kMbOkCancel:
      return {{kIdOk, "OK"}, {kIdCancel, "Cancel"}};
    default:
      return {{kIdOk, "OK"}};
  }
}

// Owns the terminal from Create until its destruction. The state of the controls lives in the
// DialogSession; the view keeps only the layout, the edit cursors and the size flags, and redraws
// everything from the session before each key it reads.
class TerminalView final : public DialogView {
 public:
  // Takes over the lock, both streams and the screen. The template is laid out once, and the
  // layout points into it, so it must live as long as the view.
  TerminalView(std::unique_lock<std::mutex> hold, FILE* in, FILE* out, SCREEN* screen,
               const DialogTemplate& tmpl)
      : hold_(std::move(hold)), in_(in), out_(out), screen_(screen),
        layout_(LayOutDialog(tmpl)) {}

  // endwin acts on the current screen, hence set_term first, and it still writes to `out_`, so the
  // streams are closed last. The lock is a member and is released only after this body has run,
  // when the terminal is free again.
  ~TerminalView() override {
    set_term(screen_);
    endwin();
    delscreen(screen_);
    std::fclose(in_);
    std::fclose(out_);
  }

  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // Returns when the session has ended, but also when the terminal fails, so the session may still
  // be open afterwards.
  void Run(DialogSession& session) override {
    set_term(screen_);
    int failures = 0;
    while (!session.Ended()) {
      Draw(session);
      const int key = wgetch(stdscr);
      // Interrupted reads are repeated, up to 100 in a row; any other error ends the loop at once.
      if (key == ERR) {
        // The terminal went away (or a signal came in): do not spin.
        if (errno != EINTR || ++failures > 100) return;
        continue;
      }
      failures = 0;
      if (key == KEY_RESIZE) {
        resized_ = true;  // centred on the terminal as it is now
        continue;
      }
      if (key == kCtrlL) {
        clearok(stdscr, TRUE);  // the whole screen again, whatever is on it
        continue;
      }
      // Draw has just set this flag. Keys are thrown away so that nobody changes controls they
      // cannot see.
      if (too_small_) continue;  // nothing to act on until the dialog fits
      Handle(session, key);
    }
  }

  // Runs its own key loop on top of the dialog and returns the ID of the chosen button. The
  // session's controls do not see these keys.
  int16_t MessageBox(DialogSession& session, const char* text, const char* caption,
                     uint16_t style) override {
    set_term(screen_);
    const std::vector<Button> buttons = ButtonsOf(style);
    // Leaves room for the frame and its margins: 80 columns give 60, 40 columns give 34. It is
    // worked out once, so a later resize moves the box but does not wrap the text again.
    const int wrap = std::max(10, std::min(60, getmaxx(stdscr) - 6));
    const std::vector<std::string> lines = WrapText(text, wrap);
    int buttons_width = 0;
    // Four cells for "[ " and " ]" and two for the gap after the button. Yes and No give 9 + 8 =
    // 17, of which the last two are an unused gap.
    for (const Button& b : buttons) buttons_width += static_cast<int>(std::string_view(b.label).size()) + 6;
    int inner = std::max<int>(buttons_width, static_cast<int>(std::string_view(caption).size()) + 2);
    for (const std::string& l : lines) inner = std::max<int>(inner, static_cast<int>(l.size()));
    // One edge and one blank column on each side.
    const int width = inner + 4;
    // Besides the text there are two edges, a blank row above and below the text, and the row of
    // buttons.
    const int height = static_cast<int>(lines.size()) + 5;
    size_t focus = 0;
    int failures = 0;
    for (;;) {
      const int screen_rows = getmaxy(stdscr), screen_cols = getmaxx(stdscr);
      const int top = std::max(0, (screen_rows - height) / 2);
      const int left = std::max(0, (screen_cols - width) / 2);
      // The dialog is painted first on every round, so the box stays on top after a resize or a
      // Ctrl-L. If the terminal is too small for the dialog, the box is drawn over the notice and
      // can still be answered.
      Draw(session);
      PutFrame(top, left, height, width, caption);
      for (size_t i = 0; i < lines.size(); ++i) {
        Put(top + 2 + static_cast<int>(i), left + 2, lines[i], left + 1, left + width - 1);
      }
      // Buttons centred on the row above the bottom edge.
      std::vector<std::pair<int, int>> spans;  // first column, width
      // The extra column makes up for half of the gap counted after the last button.
      int col = left + (width - buttons_width) / 2 + 1;
      const int row = top + height - 2;
      for (size_t i = 0; i < buttons.size(); ++i) {
        const std::string shown = "[ " + std::string(buttons[i].label) + " ]";
        Put(row, col, shown, left + 1, left + width - 1, i == focus ? A_REVERSE : 0);
        spans.emplace_back(col, static_cast<int>(shown.size()));
        col += static_cast<int>(shown.size()) + 2;
      }
      // Draw may have left the cursor visible in an edit field under the box.
      curs_set(0);
      wrefresh(stdscr);
      const int key = wgetch(stdscr);
      if (key == ERR) {
        // Without a usable terminal the answer is the last button: Cancel, No or the only OK.
        if (errno != EINTR || ++failures > 100) return buttons.back().id;
        continue;
      }
      failures = 0;
      switch (key) {
        case KEY_RESIZE:
          resized_ = true;
          break;
        case kCtrlL:
          clearok(stdscr, TRUE);
          break;
        case '\t': case KEY_RIGHT: case KEY_DOWN:
          focus = (focus + 1) % buttons.size();
          break;
        case KEY_BTAB: case KEY_LEFT: case KEY_UP:
          // The size is added first because `focus` is unsigned: from 0 with two buttons, (0 + 2 -
          // 1) % 2 gives 1.
          focus = (focus + buttons.size() - 1) % buttons.size();
          break;
        case '\n': case '\r': case ' ': case KEY_ENTER:
          return buttons[focus].id;
        case 27:  // Esc: Cancel where there is one, OK in a box with only OK
          if (buttons.size() == 1) return buttons[0].id;
          for (const Button& b : buttons) {
            if (b.id == kIdCancel) return b.id;
          }
          // A box with Yes and No has no Cancel, so Esc does nothing there.
          break;
        case KEY_MOUSE: {
          MEVENT event;
          // `row` and `spans` come from the drawing just made, so they match what the user clicked
          // on.
          if (getmouse(&event) == OK && event.y == row) {
            for (size_t i = 0; i < spans.size(); ++i) {
              if (event.x >= spans[i].first && event.x < spans[i].first + spans[i].second) {
                return buttons[i].id;
              }
            }
          }
          break;
        }
        default:
          for (const Button& b : buttons) {
            // Curses key codes lie above 255 and must not reach tolower, which accepts only
            // unsigned char values and EOF. The first letters of the labels act as shortcuts, in
            // either case.
            if (key < 256 && std::tolower(key) == std::tolower(static_cast<unsigned char>(b.label[0]))) {
              return b.id;
            }
          }
          break;
      }
    }
  }

 private:
  // The screen cell of the client area's top left corner.
  // Where the dialog manager placed the window; once the terminal has been
  // resized, centred on it.
  std::pair<int, int> ClientOrigin(DialogSession& session) const {
    if (resized_) {
      const int screen_rows = getmaxy(stdscr), screen_cols = getmaxx(stdscr);
      // The 2 is the frame around the client area, and the 1 steps inside it. On 30 rows a dialog
      // of 18 gets a frame at row 5 and its client area at row 6.
      return {std::max(0, (screen_rows - layout_.rows - 2) / 2) + 1,
              std::max(0, (screen_cols - layout_.cols - 2) / 2) + 1};
    }
    const Rect w = session.WindowRect();
    // The window position is in dialog units, with the same 4 by 8 scale as the layout.
    return {FloorDiv(w.top, 8) + 1, FloorDiv(w.left, 4) + 1};
  }

  // A terminal smaller than the dialog says so instead of drawing it cut.
  bool DrawTooSmall() {
    const int screen_rows = getmaxy(stdscr), screen_cols = getmaxx(stdscr);
    // Set on each drawing, so the dialog comes back by itself once the terminal is large enough.
    too_small_ = screen_rows < layout_.rows + 2 || screen_cols < layout_.cols + 2;
    if (!too_small_) return false;
    werase(stdscr);
    const std::string need = std::to_string(layout_.cols + 2) + " x " + std::to_string(layout_.rows + 2);
    const std::vector<std::string> lines =
        WrapText("The terminal is too small for this dialog: it needs " + need +
                     " characters. Make it larger (Ctrl-L redraws).",
                 std::max(1, screen_cols));
    for (size_t i = 0; i < lines.size(); ++i) Put(static_cast<int>(i), 0, lines[i], 0, screen_cols);
    curs_set(0);
    wrefresh(stdscr);
    return true;
  }

  // The edit cursor of a control, starting behind the last character the first time it is asked
  // for. It is clamped on each call, since the session may have shortened the text meanwhile. The
  // reference stays good when other controls get entries, because std::map does not move its
  // elements.
  size_t& CursorOf(int16_t id, size_t length) {
    size_t& cursor = cursor_.try_emplace(id, length).first->second;
    cursor = std::min(cursor, length);
    return cursor;
  }

  // Repaints the whole dialog in template order, so later controls cover earlier ones where they
  // meet. Curses sends only the changes to the terminal.
  void Draw(DialogSession& session) {
    if (DrawTooSmall()) return;
    const auto [top, left] = ClientOrigin(session);
    const int right = left + layout_.cols;
    werase(stdscr);
    PutFrame(top - 1, left - 1, layout_.rows + 2, layout_.cols + 2, session.Template().caption);
    const int16_t focus = session.Focus();
    int cursor_row = -1, cursor_col = -1;
    for (const CellControl& c : layout_.controls) {
      const int row = top + c.row, col = left + c.col;
      // A focus of 0 means that no control has it, so a control with ID 0 is not highlighted.
      const bool focused = c.control->id == focus && focus != 0;
      switch (c.kind) {
        case ControlKind::kText:
          // Inside the control's own cells and the client area.
          for (size_t i = 0; i < c.lines.size(); ++i) {
            Put(row + static_cast<int>(i), col, c.lines[i], left, std::min(right, col + c.cols));
          }
          break;
        case ControlKind::kBlackRect:
          Put(row, col, std::string(c.cols, ' '), left, right, A_REVERSE);
          break;
        case ControlKind::kEdit: {
          const std::string text = session.Text(c.control->id);
          const size_t cursor = CursorOf(c.control->id, text.size());
          const size_t width = static_cast<size_t>(c.cols);
          // Scrolls just enough to keep the cursor in the field's last cell: width 10 and cursor
          // 12 give scroll 3, and the cursor shows in cell 9. At cursor 10 the scroll is 1, as the
          // cursor may stand behind the last character.
          const size_t scroll = cursor >= width ? cursor - width + 1 : 0;
          std::string shown = text.substr(std::min(scroll, text.size()), width);
          // The padding lets the underline mark the whole field, even an empty one.
          shown.resize(width, ' ');
          Put(row, col, shown, left, right, A_UNDERLINE);
          if (focused) {
            cursor_row = row;
            cursor_col = col + static_cast<int>(cursor - scroll);
          }
          break;
        }
        case ControlKind::kCheckBox: {
          const bool checked = session.Checked(c.control->id);
          // The box and its label stay inside the control's cells, so that
          // two check boxes side by side never run together.
          const int end = std::min(right, col + c.cols);
          Put(row, col, checked ? "[X] " : "[ ] ", left, end);
          Put(row, col + 4, c.lines[0], left, end, focused ? A_REVERSE : 0);
          if (focused) {
            cursor_row = row;
            // On the mark between the brackets.
            cursor_col = col + 1;
          }
          break;
        }
        case ControlKind::kPushButton: {
          const int width = DrawnWidth(c);
          // A label too long for the control spreads to both sides: 6 cells and a label of 8 give
          // width 10, starting two columns further left. At repeats this shift for the mouse.
          const int first = col + (c.cols - width) / 2;
          std::string shown(width, ' ');
          shown.front() = '[';
          shown.back() = ']';
          const std::string& label = c.lines[0];
          // DrawnWidth allows two cells beyond the label, so the replacement never touches the
          // brackets.
          shown.replace((width - static_cast<int>(label.size())) / 2, label.size(), label);
          Put(row, first, shown, left, right, focused ? A_REVERSE : A_BOLD);
          break;
        }
      }
    }
    const int screen_rows = getmaxy(stdscr), screen_cols = getmaxx(stdscr);
    // With the focus on a button no cursor position was set; reverse video marks it and the cursor
    // is hidden.
    if (cursor_row >= 0 && cursor_row < screen_rows && cursor_col >= 0 &&
        cursor_col < screen_cols) {
      curs_set(1);
      // Must come after all drawing, since every character written moves the window's cursor, and
      // wrefresh leaves the terminal's cursor where the window's is.
      wmove(stdscr, cursor_row, cursor_col);
    } else {
      curs_set(0);
    }
    wrefresh(stdscr);
  }

  // The control under a screen cell that reacts to the mouse, or null. It uses the same origin and
  // widths as Draw, so a change to one needs the other.
  const CellControl* At(DialogSession& session, int screen_row, int screen_col) const {
    const auto [top, left] = ClientOrigin(session);
    for (const CellControl& c : layout_.controls) {
      if (c.kind == ControlKind::kText || c.kind == ControlKind::kBlackRect) continue;
      int first = left + c.col;
      const int width = DrawnWidth(c);
      if (c.kind == ControlKind::kPushButton) first += (c.cols - width) / 2;
      if (screen_row == top + c.row && screen_col >= first && screen_col < first + width) {
        return &c;
      }
    }
    return nullptr;
  }

  ControlKind FocusKind(DialogSession& session) const {
    const int16_t focus = session.Focus();
    for (const CellControl& c : layout_.controls) {
      if (focus != 0 && c.control->id == focus) return c.kind;
    }
    // Stands for "no focus" too: Handle does nothing with typed characters when the kind is kText.
    return ControlKind::kText;
  }

  // Works in three steps: keys that mean the same everywhere, then the space bar on a check box or
  // button, then editing. A space in an edit field passes the first two and is typed like any
  // other character.
  void Handle(DialogSession& session, int key) {
    const ControlKind kind = FocusKind(session);
    const int16_t focus = session.Focus();
    switch (key) {
      case '\t': case KEY_DOWN:
        session.Tab(true);
        return;
      case KEY_BTAB: case KEY_UP:
        session.Tab(false);
        return;
      case '\n': case '\r': case KEY_ENTER:
        session.Enter();
        return;
      case 27:
        session.CloseBox();
        return;
      case KEY_RESIZE:
        return;
      case KEY_MOUSE: {
        MEVENT event;
        // Releases and other events are ignored, so one click acts once.
        if (getmouse(&event) != OK || !(event.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED))) {
          return;
        }
        const CellControl* c = At(session, event.y, event.x);
        if (c == nullptr) return;
        // A click in an edit field moves only the focus; its cursor stays where it was.
        if (c->kind == ControlKind::kEdit) session.SetFocus(c->control->id);
        if (c->kind == ControlKind::kCheckBox) session.Toggle(c->control->id);
        if (c->kind == ControlKind::kPushButton) session.Press(c->control->id);
        return;
      }
      default:
        break;
    }
    if (key == ' ' && kind == ControlKind::kCheckBox) {
      session.Toggle(focus);
      return;
    }
    if (key == ' ' && kind == ControlKind::kPushButton) {
      session.Press(focus);
      return;
    }
    if (kind != ControlKind::kEdit) return;

    // A copy: changes reach the control only through TypeText.
    std::string text = session.Text(focus);
    size_t& cursor = CursorOf(focus, text.size());
    switch (key) {
      case KEY_LEFT:
        if (cursor > 0) --cursor;
        return;
      case KEY_RIGHT:
        if (cursor < text.size()) ++cursor;
        return;
      case KEY_HOME:
        cursor = 0;
        return;
      case KEY_END:
        cursor = text.size();
        return;
      // Terminals differ in what Backspace sends: the curses key code, DEL or BS.
      case KEY_BACKSPACE: case 127: case 8:
        if (cursor == 0) return;
        // The cursor steps back first, so the character to its left goes and the cursor closes the
        // gap.
        text.erase(--cursor, 1);
        break;
      case KEY_DC:
        if (cursor >= text.size()) return;
        text.erase(cursor, 1);
        break;
      default: {
        // Printable ASCII only, the same range that Put can show.
        if (key < 0x20 || key > 0x7E) return;
        const std::string before = text;
        text.insert(cursor, 1, static_cast<char>(key));
        session.TypeText(focus, text);
        // The session decides what fits, so the text is read back. If it differs, the old text is
        // restored; otherwise an insertion in the middle of a full field would push out its last
        // character.
        if (session.Text(focus) != text) {
          // The control is full: it takes no more characters.
          session.TypeText(focus, before);
          beep();
          return;
        }
        // Moved only once the session has taken the character.
        ++cursor;
        return;
      }
    }
    session.TypeText(focus, text);
    // Called for its clamping; the returned reference is not needed.
    CursorOf(focus, session.Text(focus).size());  // the control may have cut it
  }

  // Declared first so that it is destroyed last: no other dialog can take the terminal before this
  // one has given it up.
  std::unique_lock<std::mutex> hold_;
  FILE* in_;
  FILE* out_;
  SCREEN* screen_;
  TerminalLayout layout_;
  // Cursor offsets into the texts, by control ID; an entry appears when an edit field is first
  // drawn or edited.
  std::map<int16_t, size_t> cursor_;
  bool resized_ = false;    // the terminal changed its size while the dialog was up
  bool too_small_ = false;  // the last drawing found the terminal smaller than the dialog
};

}  // namespace

// ---- the service ----------------------------------------------------------------------------

bool TerminalDialogUi::Available() {
  // Opening /dev/tty fails for a process without a controlling terminal, so the attempt itself is
  // the test.
  const int fd = ::open(kTty, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Rect TerminalDialogUi::Desktop() {
  // Used when the terminal cannot be opened or reports a size of 0; it makes a desktop of 320 by
  // 192 units.
  int rows = 24, cols = 80;
  const int fd = ::open(kTty, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      rows = size.ws_row;
      cols = size.ws_col;
    }
    ::close(fd);
  }
  // Cells are turned back into dialog units and held within int16_t: 8192 columns would be 32768
  // units and become 32767.
  return Rect{0, 0, static_cast<int16_t>(std::min(cols * 4, 32767)),
              static_cast<int16_t>(std::min(rows * 8, 32767))};
}

// Returns null when the terminal cannot be had. On success the view owns all that was opened here.
std::unique_ptr<DialogView> TerminalDialogUi::Create(const DialogTemplate& tmpl) {
  // Does not wait: a second dialog, even from the same call chain, gets null instead of blocking
  // on the first.
  std::unique_lock<std::mutex> hold(g_terminal, std::try_to_lock);
  if (!hold.owns_lock()) return nullptr;
  FILE* in = std::fopen(kTty, "re");
  FILE* out = std::fopen(kTty, "we");
  // A null name makes newterm take the terminal type from TERM.
  SCREEN* screen = (in && out) ? newterm(nullptr, out, in) : nullptr;
  if (screen == nullptr) {
    // Either stream may have opened although the other, or newterm, failed. The lock is released
    // on return.
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    return nullptr;
  }
  set_term(screen);
  // Keys arrive one at a time, without waiting for Enter.
  cbreak();
  noecho();
  // Enter then arrives as '\r', which is why the key handlers accept it beside '\n'.
  nonl();
  keypad(stdscr, TRUE);
  // With keypad on, curses waits after an Esc to see whether a key sequence follows; 25
  // milliseconds keeps a lone Esc prompt.
  set_escdelay(25);
  // Presses are reported at once, with no wait to combine them into clicks.
  mouseinterval(0);
  mousemask(BUTTON1_PRESSED, nullptr);
  return std::make_unique<TerminalView>(std::move(hold), in, out, screen, tmpl);
}

}  // namespace qv
