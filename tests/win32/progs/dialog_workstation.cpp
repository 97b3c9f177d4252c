// Registers a workstation through the dialog of qv_regis.dll, driven by a
// second thread with window messages as a user would drive it.
//   dialog_workstation SETTINGS_FILE RESULT_FILE
// The dialog gets the machine name "PC-DLL", the remark "Wing B" and the
// sound card box checked, and OK is pressed.  The call's result is written
// to RESULT_FILE.  Exit code 0 when the dialog came up and the result was
// written, 1 otherwise.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "qv_regis.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dialog_workstation SETTINGS_FILE RESULT_FILE\n");
    return 2;
  }
  std::atomic<bool> found{false}, returned{false};
  std::thread user([&] {
    HWND dialog = nullptr;
    for (int i = 0; i < 1000 && dialog == nullptr && !returned; ++i) {
      dialog = FindWindowA("#32770", "Quorvale Registration");
      if (dialog != nullptr && !IsWindowVisible(dialog)) dialog = nullptr;
      if (dialog == nullptr) Sleep(10);
    }
    if (dialog == nullptr) return;
    found = true;
    SendMessageA(GetDlgItem(dialog, 1001), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("PC-DLL"));
    SendMessageA(GetDlgItem(dialog, 1002), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Wing B"));
    SendMessageA(GetDlgItem(dialog, 1007), BM_CLICK, 0, 0);  // A Sound Card
    PostMessageA(GetDlgItem(dialog, 101), BM_CLICK, 0, 0);   // OK
  });
  const int16_t result = REGISTERWORKSTATIONINSTALL(0, argv[1]);
  returned = true;  // a dialog that failed at once is not waited for
  user.join();
  std::FILE* f = std::fopen(argv[2], "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%d\n", result);
  if (std::fclose(f) != 0) return 1;
  return found ? 0 : 1;
}
