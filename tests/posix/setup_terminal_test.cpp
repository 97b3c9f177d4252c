// The terminal renderer, driven in a tmux pane like a person at the keyboard
// and mouse: the workstation dialog drawn with its labels at their cells, the
// empty-name box over it, text typed, boxes checked, OK pressed, the answers
// in the settings file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "posix_test_support.h"
#include "setup/dialog_templates.h"

namespace qv::test {
namespace {

constexpr int kCols = 100, kRows = 30;

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The screen as rows of cells (one code point each; box-drawing characters
// arrive as multi-byte UTF-8).
using Screen = std::vector<std::u32string>;

std::u32string Cells(const std::string& line) {
  std::u32string cells;
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cells.push_back(n == 1 ? c : U'#');
    i += n;
  }
  return cells;
}

std::u32string U(const std::string& ascii) { return std::u32string(ascii.begin(), ascii.end()); }

std::string Text(const std::u32string& cells) {
  std::string out;
  for (char32_t c : cells) out += c < 0x80 ? static_cast<char>(c) : '#';
  return out;
}

class Tmux {
 public:
  Tmux() : socket_("qvsetup" + std::to_string(getpid())) {}
  ~Tmux() { Run(Base() + " kill-server 2>/dev/null"); }

  bool Start(const std::string& command) {
    Run(Base() + " -f /dev/null new-session -d -s qv -x " + std::to_string(kCols) + " -y " +
        std::to_string(kRows) + " " + Quote(command));
    return Run(Base() + " has-session -t qv 2>/dev/null && echo up") == "up\n";
  }
  void Keys(const std::string& keys) { Run(Base() + " send-keys -t qv " + keys); }
  void Resize(int cols, int rows) {
    Run(Base() + " resize-window -t qv -x " + std::to_string(cols) + " -y " + std::to_string(rows));
  }
  void Type(const std::string& text) { Run(Base() + " send-keys -t qv -l " + Quote(text)); }
  // A click of the first mouse button on a cell, as the terminal reports it
  // (X10 encoding: press, then release).
  void Click(int row, int col) {
    std::string hex;
    const int bytes[] = {27, '[', 'M', 32, 33 + col, 33 + row, 27, '[', 'M', 35, 33 + col, 33 + row};
    for (int b : bytes) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02x ", b);
      hex += byte;
    }
    Run(Base() + " send-keys -t qv -H " + hex);
  }

  Screen Capture() {
    Screen screen;
    const std::string out = Run(Base() + " capture-pane -p -t qv");
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      screen.push_back(Cells(out.substr(start, end - start)));
      start = end + 1;
    }
    screen.resize(kRows);
    return screen;
  }

  // Captures until `ready` holds, for up to ten seconds.
  bool WaitFor(const std::function<bool(const Screen&)>& ready, Screen* last = nullptr) {
    for (int i = 0; i < 200; ++i) {
      Screen s = Capture();
      const bool ok = ready(s);
      if (last) *last = s;
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string Base() const { return "tmux -L " + socket_; }
  std::string socket_;
};

bool At(const Screen& s, int row, int col, const std::string& text) {
  if (row < 0 || row >= static_cast<int>(s.size()) || col < 0) return false;
  return s[row].compare(col, text.size(), U(text)) == 0;
}

bool Anywhere(const Screen& s, const std::string& text) {
  for (const auto& line : s) {
    if (line.find(U(text)) != std::u32string::npos) return true;
  }
  return false;
}

std::string Dump(const Screen& s) {
  std::string out;
  for (const auto& line : s) out += Text(line) + "\n";
  return out;
}

TEST(SetupTerminal, WorkstationDialogAtTheKeyboard) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  TempDir dir;
  const std::string settings = dir / "ws.ini";
  const std::string result = dir / "result";
  Tmux tmux;
  ASSERT_TRUE(tmux.Start("env -u QV_SETUP_ANSWERS " + std::string(QV_BINARY_DIR) +
                         "/tests/setup_dialog workstation " + settings + " " + result +
                         " 2>" + (dir / "stderr")));

  // The window is centred on the 100 x 30 desktop: 296 x 142 units with the
  // frame, so at units (52, 49), the cell (13, 6); its client area starts one
  // cell further in.
  const DialogTemplate& t = *FindDialogTemplate(kWorkstationDialog);
  const int window_col = (kCols * 4 - (t.cx + 8)) / 2 / 4;
  const int window_row = (kRows * 8 - (t.cy + 16)) / 2 / 8;
  ASSERT_EQ(window_col, 13);
  ASSERT_EQ(window_row, 6);
  const int top = window_row + 1, left = window_col + 1;
  auto row_of = [&](int16_t id) {
    for (const ControlTemplate& c : t.controls) {
      if (c.id != id) continue;
      const bool tall_text = c.cls == ControlClass::kStatic && c.cy >= 16;
      return top + (tall_text ? (c.y + 4) / 8 : (c.y + c.cy / 2) / 8);
    }
    return -1;
  };
  auto col_of = [&](int16_t id) {
    for (const ControlTemplate& c : t.controls) {
      if (c.id == id) return left + c.x / 4;
    }
    return -1;
  };

  Screen screen;
  ASSERT_TRUE(tmux.WaitFor([](const Screen& s) { return Anywhere(s, "Quorvale Registration"); },
                           &screen))
      << Dump(screen);
  EXPECT_NE(Text(screen[window_row]).find(" Quorvale Registration "), std::string::npos)
      << Dump(screen);  // the caption in the window's top edge
  for (int16_t id : {103, 104, 501, 106}) {
    for (const ControlTemplate& c : t.controls) {
      if (c.id == id) {
        EXPECT_TRUE(At(screen, row_of(id), col_of(id), c.text)) << id << "\n" << Dump(screen);
      }
    }
  }
  EXPECT_TRUE(At(screen, top + 1, left + 1, "Please enter a unique Name")) << Dump(screen);
  EXPECT_TRUE(At(screen, row_of(kIdSoundCard), col_of(kIdSoundCard), "[ ] A Sound Card"));
  EXPECT_TRUE(At(screen, row_of(kIdSnmp), col_of(kIdSnmp), "[ ] NetManage's Newt SNMP"));
  const std::string ok_row = Text(screen[row_of(kIdOk)]);
  EXPECT_NE(ok_row.find("OK", col_of(kIdOk)), std::string::npos) << ok_row;
  EXPECT_LT(ok_row.find("OK", col_of(kIdOk)), static_cast<size_t>(col_of(kIdOk) + 11));
  EXPECT_NE(ok_row.find("Cancel", col_of(kIdCancel)), std::string::npos) << ok_row;

  // OK with an empty name: the box over the dialog; Enter closes it.
  for (int i = 0; i < 7; ++i) tmux.Keys("Tab");
  tmux.Keys("Space");
  ASSERT_TRUE(tmux.WaitFor([](const Screen& s) { return Anywhere(s, "You must fill in the Name!"); },
                           &screen))
      << Dump(screen);
  EXPECT_TRUE(Anywhere(screen, "Quorvale Installation"));
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor([](const Screen& s) {
    return !Anywhere(s, "You must fill in the Name!") && Anywhere(s, "Machine Name");
  }, &screen)) << Dump(screen);
  EXPECT_FALSE(HostFile(result).has_value());

  // Back to the name, type, Enter to the remarks, type, Tab to the first box, check it.
  for (int i = 0; i < 7; ++i) tmux.Keys("BTab");
  tmux.Type("PC-ONE");
  tmux.Keys("Enter");
  tmux.Type("Room 12");
  tmux.Keys("Tab");
  tmux.Keys("Space");
  ASSERT_TRUE(tmux.WaitFor([&](const Screen& s) {
    return At(s, row_of(kIdName), col_of(kIdName), "PC-ONE") &&
           At(s, row_of(kIdCompany), col_of(kIdCompany), "Room 12") &&
           At(s, row_of(kIdSoundCard), col_of(kIdSoundCard), "[X] A Sound Card");
  }, &screen)) << Dump(screen);

  // The mouse: a click on the CD-ROM box, then on OK.
  tmux.Click(row_of(kIdCdRom), col_of(kIdCdRom) + 6);
  ASSERT_TRUE(tmux.WaitFor([&](const Screen& s) {
    return At(s, row_of(kIdCdRom), col_of(kIdCdRom), "[X] A CD-ROM");
  }, &screen)) << Dump(screen);
  tmux.Click(row_of(kIdOk), col_of(kIdOk) + 5);
  std::optional<std::string> code;
  for (int i = 0; i < 200 && !(code = HostFile(result)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(code.has_value()) << Dump(tmux.Capture());
  EXPECT_EQ(*code, "1\n");
  EXPECT_EQ(HostFile(settings).value_or(""),
            "[Registration]\r\nOwner Name=PC-ONE\r\nMachine Description=Room 12\r\n\r\n"
            "[Notifications]\r\nE-Mail to Administrator=0\r\nSNMP Trap to Manager=0\r\n\r\n"
            "[Setup]\r\nSound Card=1\r\nCD Rom=1\r\nNetwork=0\r\n");
}

// The terminal changes under the dialog: too small, it says so; larger, the
// dialog is centred on it again.  Labels stay inside their controls' cells,
// and an edit field takes no more than its limit.
TEST(SetupTerminal, ResizingLayoutAndFieldLimits) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.Start("env -u QV_SETUP_ANSWERS " + std::string(QV_BINARY_DIR) +
                         "/tests/setup_dialog workstation " + (dir / "ws.ini") + " " + (dir / "result") +
                         " 2>" + (dir / "stderr")));
  const DialogTemplate& t = *FindDialogTemplate(kWorkstationDialog);
  auto cell_of = [&](int16_t id, int top, int left) {
    for (const ControlTemplate& c : t.controls) {
      if (c.id == id) return std::pair<int, int>{top + (c.y + c.cy / 2) / 8, left + c.x / 4};
    }
    return std::pair<int, int>{-1, -1};
  };
  Screen screen;
  ASSERT_TRUE(tmux.WaitFor([](const Screen& s) { return Anywhere(s, "Quorvale Registration"); }, &screen))
      << Dump(screen);
  // 100 x 30: the window at cell (13, 6), its client area one cell in.
  const auto [card_row, card_col] = cell_of(kIdNetworkCard, 7, 14);
  const auto [snmp_row, snmp_col] = cell_of(kIdSnmp, 7, 14);
  ASSERT_EQ(card_row, snmp_row);
  EXPECT_TRUE(At(screen, card_row, card_col, "[ ] A Network Car ")) << Dump(screen);
  EXPECT_TRUE(At(screen, snmp_row, snmp_col, "[ ] NetManage's Newt SNMP")) << Dump(screen);

  // The name takes 39 characters, what the settings keep of it.
  tmux.Type(std::string(45, 'x'));
  const std::pair<int, int> name = cell_of(kIdName, 7, 14);  // row, column
  ASSERT_TRUE(tmux.WaitFor([&](const Screen& s) { return At(s, name.first, name.second, std::string(39, 'x')); },
                           &screen))
      << Dump(screen);
  EXPECT_TRUE(At(screen, name.first, name.second, std::string(39, 'x') + " ")) << Dump(screen);

  tmux.Resize(60, 12);
  ASSERT_TRUE(tmux.WaitFor([](const Screen& s) { return Anywhere(s, "The terminal is too small for this"); },
                           &screen))
      << Dump(screen);
  EXPECT_FALSE(Anywhere(screen, "Quorvale Registration")) << Dump(screen);

  tmux.Resize(120, 40);
  tmux.Keys("C-l");
  // Centred again: the window of 74 x 18 cells at (23, 11).
  ASSERT_TRUE(tmux.WaitFor([](const Screen& s) {
    return s.size() > 12 && Text(s[11]).find(" Quorvale Registration ") != std::string::npos;
  }, &screen)) << Dump(screen);
  EXPECT_TRUE(At(screen, 13, 25, "Please enter a unique Name")) << Dump(screen);
  const auto [name_row2, name_col2] = cell_of(kIdName, 12, 24);
  EXPECT_TRUE(At(screen, name_row2, name_col2, std::string(39, 'x') + " ")) << Dump(screen);
}

}  // namespace
}  // namespace qv::test
