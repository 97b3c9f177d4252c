// Dialogs on the process's terminal (/dev/tty), drawn with ncurses.
//
// One character cell is 4 dialog units across and 8 down.  A template is laid
// out once in cells (LayOutDialog); the window is drawn where the dialog
// manager has placed it, with a one-cell frame and the caption in its top
// edge.  Keys: Tab / Shift-Tab (and the arrow keys up and down) move the
// focus, Space toggles a check box or presses a push button, Enter is the
// command IDOK, Esc is the close box; edit fields take printable ASCII,
// Backspace, Delete, Left, Right, Home and End, up to the control's limit.
// Ctrl-L redraws; a resized terminal gets the dialog centred on it again, and
// one smaller than the dialog says so until it is large enough.  The mouse's first button
// focuses an edit field, toggles a check box and presses a push button.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog_ui.h"

namespace qv {

class TerminalDialogUi : public DialogUi {
 public:
  // true when the process has a terminal that dialogs can use.
  static bool Available();

  Rect Desktop() override;  // the terminal's size
  Rect Frame() override { return Rect{4, 8, 4, 8}; }
  // Null when there is no terminal, its type is unknown, or another dialog of
  // this process is on it.
  std::unique_ptr<DialogView> Create(const DialogTemplate& tmpl) override;
};

// ---- layout in cells -------------------------------------------------------------

struct CellControl {
  const ControlTemplate* control;
  ControlKind kind;
  int col = 0;   // client cell of its first row
  int row = 0;
  int cols = 1;  // width in cells
  std::vector<std::string> lines;  // the text as drawn (static texts: wrapped)
};

struct TerminalLayout {
  int cols = 0;  // the client area
  int rows = 0;
  std::vector<CellControl> controls;
};

// Columns: x / 4 rounded down, to (x + cx) / 4 rounded up.  Rows: edit
// fields, check boxes, push buttons, black rectangles and texts lower than two
// cells take the row that holds their vertical middle; a taller text starts at
// the row that holds the middle of its first line, wraps at its width and,
// when the rows down to the next control below it are too few, starts higher
// where the rows above are free (what still does not fit is cut).  A black
// rectangle beside a text takes the row of the text's first line.
TerminalLayout LayOutDialog(const DialogTemplate& tmpl);

// Greedy word wrap at `width` columns; '\n' breaks a line; a word longer than
// the width is split.
std::vector<std::string> WrapText(std::string_view text, int width);

// The cells a control covers on its first row, as drawn: [col, col + width).
int DrawnWidth(const CellControl& c);

}  // namespace qv
