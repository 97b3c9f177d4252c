// The setup dialogs as real Windows dialogs, driven by window messages from a
// second thread as a user would drive them, and by an answers file; message
// boxes with and without a display.
//
// The real dialogs need a display (under Wine: an X server, such as the one
// `xvfb-run -a` starts); without one DialogBoxParamA fails at once and those
// tests are skipped with the reason.
#include "platform/win32/win32_platform.h"

#include <gtest/gtest.h>
#include <windows.h>
#undef MessageBox

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "frame/frame.h"
#include "qv_regis.h"
#include "win32_test_support.h"

#ifndef QV_WIN32_PROGS_DIR
#define QV_WIN32_PROGS_DIR ""
#endif

namespace qv {
namespace {

constexpr char kRegistrationCaption[] = "Quorvale Registration";
constexpr int kWorkstationDialogId = 500;

INT_PTR CALLBACK EndAtOnce(HWND dialog, UINT message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) EndDialog(dialog, 7);
  return FALSE;
}

// Whether dialogs can be shown here; the reason when not.
bool HaveDisplay(std::string* why) {
  static int known = -1;
  static std::string reason;
  if (known < 0) {
    const INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr),
                                      MAKEINTRESOURCEA(kWorkstationDialogId), nullptr, &EndAtOnce, 0);
    const DWORD error = GetLastError();
    known = r == 7 ? 1 : 0;
    if (r != 7) {
      reason = "no display: DialogBoxParamA fails with error " + std::to_string(error) +
               " (run the tests under a display, e.g. xvfb-run -a)";
    }
  }
  *why = reason;
  return known == 1;
}

using test::Exists;
using test::Setting;
using test::TempDir;

// The visible top-level dialog window (class "#32770") with `caption`,
// waited for up to ten seconds; null when none came.
HWND WaitForDialog(const char* caption) {
  for (int i = 0; i < 1000; ++i) {
    const HWND w = FindWindowA("#32770", caption);
    if (w != nullptr && IsWindowVisible(w)) return w;
    Sleep(10);
  }
  return nullptr;
}

// The id of the control that has the focus in the thread of `dialog`.
int FocusedId(HWND dialog) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) ||
      info.hwndFocus == nullptr) {
    return 0;
  }
  return GetDlgCtrlID(info.hwndFocus);
}

std::string WindowText(HWND w) {
  char text[512] = "";
  GetWindowTextA(w, text, sizeof text);
  return text;
}

// The library on the Win32 platform, as the DLL starts it.
class Win32DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibraryStart(platform_);  // never destroyed, as the DLL's
    SetEnvironmentVariableA("QV_SETUP_ANSWERS", nullptr);
  }
  void TearDown() override { SetEnvironmentVariableA("QV_SETUP_ANSWERS", nullptr); }

  void NeedDisplay() {
    std::string why;
    if (!HaveDisplay(&why)) GTEST_SKIP() << why;
  }

  Platform& platform_ = DefaultPlatform();
  TempDir dir_{"qv_dlg_"};
};

TEST_F(Win32DialogsTest, WorkstationDialogFilledCheckedAndAcceptedByWindowMessages) {
  NeedDisplay();
  if (IsSkipped()) return;
  const std::string settings = dir_.File("QV.INI");
  std::atomic<int> name_length{-1}, checked{-1}, focus_before{-1}, focus_after{-1};
  std::atomic<bool> centred{false}, found{false};
  std::thread user([&] {
    const HWND dialog = WaitForDialog(kRegistrationCaption);
    if (dialog == nullptr) return;
    found = true;
    // The library put the dialog in the middle of the screen.
    RECT r;
    GetWindowRect(dialog, &r);
    const int dx = (r.left + r.right) / 2 - GetSystemMetrics(SM_CXSCREEN) / 2;
    const int dy = (r.top + r.bottom) / 2 - GetSystemMetrics(SM_CYSCREEN) / 2;
    centred = dx >= -8 && dx <= 8 && dy >= -8 && dy <= 8;
    const HWND name = GetDlgItem(dialog, 1001);
    // More than the field keeps: the dialog shows what the library kept.
    SendMessageA(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(std::string(60, 'A').c_str()));
    name_length = GetWindowTextLengthA(name);
    SendMessageA(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("PC-ONE"));
    // Enter (IDOK) moves the focus to the next field, in the real dialog too.
    focus_before = FocusedId(dialog);
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    focus_after = FocusedId(dialog);
    SendMessageA(GetDlgItem(dialog, 1002), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>("Room 12, Jo"));
    SendMessageA(GetDlgItem(dialog, 1006), BM_CLICK, 0, 0);  // A CD-ROM
    checked = static_cast<int>(SendMessageA(GetDlgItem(dialog, 1006), BM_GETCHECK, 0, 0));
    PostMessageA(GetDlgItem(dialog, 101), BM_CLICK, 0, 0);  // OK
  });
  const int16_t result = REGISTERWORKSTATIONINSTALL(0, settings.c_str());
  user.join();
  ASSERT_TRUE(found) << "no dialog \"" << kRegistrationCaption << "\" came up";
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(centred);
  EXPECT_EQ(name_length, 39) << "the name field keeps 39 characters";
  EXPECT_EQ(focus_before, 1001);
  EXPECT_EQ(focus_after, 1002);
  EXPECT_EQ(checked, BST_CHECKED);
  EXPECT_EQ(Setting("Registration", "Owner Name", settings), "PC-ONE");
  EXPECT_EQ(Setting("Registration", "Machine Description", settings), "Room 12, Jo");
  EXPECT_EQ(Setting("Setup", "CD Rom", settings), "1");
  EXPECT_EQ(Setting("Setup", "Sound Card", settings), "0");
  EXPECT_EQ(Setting("Setup", "Network", settings), "0");
  EXPECT_EQ(Setting("Notifications", "E-Mail to Administrator", settings), "0");
  EXPECT_EQ(Setting("Notifications", "SNMP Trap to Manager", settings), "0");
}

TEST_F(Win32DialogsTest, OkWithoutANameAsksOverTheDialogAndTheCloseBoxWritesNothing) {
  NeedDisplay();
  if (IsSkipped()) return;
  const std::string settings = dir_.File("QV.INI");
  std::atomic<bool> owned{false}, found{false};
  std::string box_text;
  std::thread user([&] {
    const HWND dialog = WaitForDialog(kRegistrationCaption);
    if (dialog == nullptr) return;
    found = true;
    PostMessageA(GetDlgItem(dialog, 101), BM_CLICK, 0, 0);  // OK, the name empty
    const HWND box = WaitForDialog("Quorvale Installation");
    if (box != nullptr) {
      owned = GetWindow(box, GW_OWNER) == dialog;
      box_text = WindowText(GetDlgItem(box, 0xFFFF));  // the box's text
      PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    for (int i = 0; i < 500 && FindWindowA("#32770", "Quorvale Installation"); ++i) Sleep(10);
    PostMessageA(dialog, WM_CLOSE, 0, 0);
  });
  const int16_t result = REGISTERWORKSTATIONINSTALL(0, settings.c_str());
  user.join();
  ASSERT_TRUE(found) << "no dialog \"" << kRegistrationCaption << "\" came up";
  EXPECT_TRUE(owned) << "the message box is not owned by the dialog";
  EXPECT_EQ(box_text, "You must fill in the Name!");
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(Exists(settings));
}

TEST_F(Win32DialogsTest, WithoutADisplayTheDialogFails) {
  std::string why;
  if (HaveDisplay(&why)) GTEST_SKIP() << "a display is here: the dialog would come up";
  const std::string settings = dir_.File("QV.INI");
  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, settings.c_str()), -1);
  EXPECT_EQ(DOYOUWANTTOREBOOT(0), -1);
  EXPECT_FALSE(Exists(settings));
}

TEST_F(Win32DialogsTest, AnswersFileRegistersWithoutADisplay) {
  const std::string settings = dir_.File("QV.INI");
  const std::string answers = dir_.File("answers.ini");
  {
    std::ofstream out(answers, std::ios::binary);
    out << "; workstation\r\n[500]\r\n1001=PC-TWO\r\n1002=\"Desk 4\"\r\n1004=1\r\n"
           "1008=1\r\nbutton=101\r\n";
  }
  // Set as a Windows program sets it (the runtime's copy does not see it).
  ASSERT_TRUE(SetEnvironmentVariableA("QV_SETUP_ANSWERS", answers.c_str()));
  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, settings.c_str()), 2) << "e-mail checked";
  EXPECT_EQ(Setting("Registration", "Owner Name", settings), "PC-TWO");
  EXPECT_EQ(Setting("Registration", "Machine Description", settings), "Desk 4");
  EXPECT_EQ(Setting("Notifications", "E-Mail to Administrator", settings), "1");
  EXPECT_EQ(Setting("Setup", "Network", settings), "1");
  EXPECT_EQ(Setting("Setup", "CD Rom", settings), "0");
}

TEST_F(Win32DialogsTest, MessageBoxIsAnsweredOnTheScreenOrOnStderrWithoutOne) {
  std::string why;
  if (HaveDisplay(&why)) {
    std::thread user([] {
      const HWND box = WaitForDialog("Quorvale Warning");
      if (box != nullptr) PostMessageA(box, WM_COMMAND, IDYES, 0);
    });
    EXPECT_EQ(platform_.MessageBox(0, "Line one\nLine two", "Quorvale Warning", MB_YESNO),
              IDYES);
    user.join();
    return;
  }
  // Nobody can answer: the text on stderr, and the answer of a box left alone.
  ::testing::internal::CaptureStderr();
  const int16_t yes_no =
      platform_.MessageBox(0, "Line one\r\nLine two", "Quorvale Warning", MB_YESNO);
  const int16_t ok = platform_.MessageBox(0, "Done", "Quorvale", MB_OK | MB_ICONSTOP);
  const int16_t ok_cancel = platform_.MessageBox(0, "Go?", "Quorvale", MB_OKCANCEL);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(yes_no, IDNO);
  EXPECT_EQ(ok, IDOK);
  EXPECT_EQ(ok_cancel, IDCANCEL);
  EXPECT_EQ(err, "Quorvale Warning: Line one Line two\nQuorvale: Done\nQuorvale: Go?\n");
}

// The DLL's own dialog: a program on qv_regis.dll registers through the
// dialog that its DLL shows.
TEST_F(Win32DialogsTest, TheDllShowsItsOwnTemplates) {
  NeedDisplay();
  if (IsSkipped()) return;
  std::string dir = QV_WIN32_PROGS_DIR;
  if (dir.empty()) GTEST_SKIP() << "QV_WIN32_PROGS_DIR names no directory of the test programs";
  if (dir[0] == '/') dir = "Z:" + dir;  // a Linux path, as Wine sees it
  const std::string program = dir + "\\dialog_workstation.exe";
  ASSERT_TRUE(Exists(program)) << program;
  const std::string settings = dir_.File("QV.INI");
  const std::string result_file = dir_.File("result.txt");
  std::string command = "\"" + program + "\" \"" + settings + "\" \"" + result_file + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi))
      << GetLastError();
  const DWORD waited = WaitForSingleObject(pi.hProcess, 30000);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the program did not end";
  EXPECT_EQ(code, 0u);
  std::ifstream in(result_file);
  int result = -99;
  in >> result;
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Setting("Registration", "Owner Name", settings), "PC-DLL");
  EXPECT_EQ(Setting("Setup", "Sound Card", settings), "1");
}

}  // namespace
}  // namespace qv
