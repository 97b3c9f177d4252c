// The terminal's cell layout of the dialog templates, and its word wrap.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/terminal_dialogs.h"
#include "setup/dialog_templates.h"

namespace qv::test {
namespace {

// Checks how dialog templates, sized in dialog units, become rows and columns of terminal cells.
// Each layout comes from LayOutDialog; the tests then look a control up by id with Cell, or expand
// it with Painted into the cells it covers, to compare positions and find collisions. Words
// reduces text to its words, so that wrapped lines can be compared with the template's text. An id
// that Cell cannot find records a failure and yields the first control, so the test runs on.
// WrapText is also tested directly.
const CellControl& Cell(const TerminalLayout& layout, int16_t id) {
  for (const CellControl& c : layout.controls) {
    if (c.control->id == id) return c;
  }
  ADD_FAILURE() << "no control " << id;
  return layout.controls.front();
}

// The words of a text, blanks of any length between them.
std::vector<std::string> Words(const std::string& text) {
  // Extraction with >> skips line breaks as well as blanks, so where a text was wrapped makes no
  // difference, but a word split across two lines does.
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The cells a control paints: each text line as long as it is, the rest as wide as drawn.
std::vector<std::pair<int, int>> Painted(const CellControl& c) {
  std::vector<std::pair<int, int>> cells;
  // Text counts only the characters of its lines, not its full rectangle, so a control may sit in
  // the unused end of a label's row.
  if (c.kind == ControlKind::kText) {
    for (size_t i = 0; i < c.lines.size(); ++i) {
      for (size_t k = 0; k < c.lines[i].size(); ++k) {
        cells.emplace_back(c.row + static_cast<int>(i), c.col + static_cast<int>(k));
      }
    }
  } else {
    for (int k = 0; k < DrawnWidth(c); ++k) cells.emplace_back(c.row, c.col + k);
  }
  return cells;
}

TEST(SetupTerminalLayout, EveryDialogFitsWithoutOverlapAndShowsAllItsText) {
  for (const DialogTemplate& d : DialogTemplates()) {
    SCOPED_TRACE(d.id);
    const TerminalLayout layout = LayOutDialog(d);
    // Sizes round up so that a partly used cell still counts: 41 units wide would need 11 columns,
    // not 10.
    EXPECT_EQ(layout.cols, (d.cx + 3) / 4);
    EXPECT_EQ(layout.rows, (d.cy + 7) / 8);
    std::set<std::pair<int, int>> taken;
    for (const CellControl& c : layout.controls) {
      SCOPED_TRACE(c.control->id);
      for (const auto& cell : Painted(c)) {
        EXPECT_GE(cell.first, 0);
        EXPECT_LT(cell.first, layout.rows);
        EXPECT_GE(cell.second, 0);
        EXPECT_LT(cell.second, layout.cols);
        // insert reports false for a cell already in the set, which exposes two controls of the
        // same dialog painting it.
        EXPECT_TRUE(taken.insert(cell).second) << "cell " << cell.first << "," << cell.second;
      }
      if (c.kind == ControlKind::kText) {
        std::string shown;
        // The added blank keeps the last word of one line from joining the first word of the next.
        for (const std::string& line : c.lines) shown += line + " ";
        EXPECT_EQ(Words(shown), Words(c.control->text));
      }
    }
  }
}

TEST(SetupTerminalLayout, LabelsShareTheRowOfWhatTheyName) {
  struct Pair {
    int16_t dialog, label, control;
  };
  const Pair pairs[] = {
      {kSingleUserDialog, 103, kIdName},     {kSingleUserDialog, 104, kIdCompany},
      {kSingleUserDialog, 106, kIdSoundCard}, {kServerDialog, 103, kIdName},
      {kServerDialog, 104, kIdCompany},       {kWorkstationDialog, 103, kIdName},
      {kWorkstationDialog, 501, kIdCompany},  {kWorkstationDialog, 106, kIdSoundCard},
      {kRebootDialog, 203, 205},              {kRebootDialog, 204, 206},
      {kRebootDialog, kIdOk, kIdCancel},
  };
  for (const Pair& p : pairs) {
    const TerminalLayout layout = LayOutDialog(*FindDialogTemplate(p.dialog));
    EXPECT_EQ(Cell(layout, p.label).row, Cell(layout, p.control).row)
        << p.dialog << ": " << p.label << " and " << p.control;
  }
  // Columns are the units divided by four.
  const TerminalLayout ws = LayOutDialog(*FindDialogTemplate(kWorkstationDialog));
  EXPECT_EQ(Cell(ws, kIdName).col, 83 / 4);
  // The left edge rounds down and the right edge up: 281 / 4 = 70, less 20, gives 50 columns,
  // though 195 units alone would need 49.
  EXPECT_EQ(Cell(ws, kIdName).cols, (83 + 195 + 3) / 4 - 83 / 4);
  EXPECT_EQ(Cell(ws, kIdSnmp).col, 152 / 4);
}

TEST(SetupTerminalLayout, TextThatCannotFitIsCutAboveTheNextControl) {
  // The text gets 10 columns and 2 rows. "three four" fills its row exactly, and "five six seven"
  // is dropped because row 2 belongs to the edit control.
  const ControlTemplate controls[] = {
      {ControlClass::kStatic, 10, "one two three four five six seven", 0, 0, 40, 16,
       style::kChild | style::kVisible},
      {ControlClass::kEdit, 11, "", 0, 16, 40, 12, style::kChild | style::kTabStop},
  };
  const DialogTemplate d{1, "T", 0, 0, 40, 32, style::kPopup, 8, "F", controls};
  const TerminalLayout layout = LayOutDialog(d);
  const CellControl& text = Cell(layout, 10);
  EXPECT_EQ(text.row, 0);
  EXPECT_EQ(text.lines, (std::vector<std::string>{"one two", "three four"}));
  EXPECT_EQ(Cell(layout, 11).row, 2);
}

TEST(SetupTerminalLayout, WordWrap) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> lines;
  };
  // Blanks inside a line are kept, those at a break are dropped, an overlong word is split at the
  // width, and empty text still gives one empty line.
  const Case cases[] = {
      {"Hello world", 5, {"Hello", "world"}},
      {"ab  cd ef", 6, {"ab  cd", "ef"}},
      {"ab cd  ef", 5, {"ab cd", "ef"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"one\ntwo three", 5, {"one", "two", "three"}},
      {"fits", 4, {"fits"}},
      {"", 5, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapText(c.text, c.width), c.lines) << c.text;
}

}  // namespace
}  // namespace qv::test
