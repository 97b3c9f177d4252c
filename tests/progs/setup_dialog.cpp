// Shows one setup dialog through the shared library and records its result.
//   setup_dialog single|server|workstation|reboot SETTINGS_FILE RESULT_FILE
// The result is written to RESULT_FILE (a new file, renamed into place) when
// the call returns, so that a test can wait for it.
#include <cstdio>
#include <cstring>
#include <string>

#include "qv_regis.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: setup_dialog single|server|workstation|reboot SETTINGS RESULT\n");
    return 2;
  }
  const std::string kind = argv[1];
  int16_t result;
  if (kind == "single") {
    result = REGISTERSINGLEUSERINSTALL(0, argv[2]);
  } else if (kind == "server") {
    result = REGISTERSERVERINSTALL(0, argv[2]);
  } else if (kind == "workstation") {
    result = REGISTERWORKSTATIONINSTALL(0, argv[2]);
  } else if (kind == "reboot") {
    result = DOYOUWANTTOREBOOT(0);
  } else {
    return 2;
  }
  const std::string partial = std::string(argv[3]) + ".new";
  std::FILE* f = std::fopen(partial.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%d\n", result);
  if (std::fclose(f) != 0 || std::rename(partial.c_str(), argv[3]) != 0) return 1;
  return 0;
}
