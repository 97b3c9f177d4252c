// db_cross: the Windows side of the test that a database moves between
// Windows and Linux workstations unchanged.
//   db_cross create DIR           creates the database in DIR (100 entries)
//   db_cross register DIR NAME    registers workstation NAME
//   db_cross expect DIR NAME...   every NAME is registered, and nothing else
//   db_cross extend DIR N         gives the database N more index entries
//   db_cross hold DIR FLAG        keeps the database open: creates the file
//                                 FLAG, and ends once it is gone (60 s at most)
// Exit 0 on success; what went wrong on stderr.  The library's message boxes
// go to stderr, answered as nobody at the screen would.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <windows.h>

#include "qv_regis.h"

namespace {

int16_t Answer(void*, const char* text, const char* caption, uint16_t style) {
  std::fprintf(stderr, "db_cross: box \"%s\": %s\n", caption, text);
  return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

int Fail(const char* what, int code) {
  std::fprintf(stderr, "db_cross: %s failed (%d)\n", what, code);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: db_cross create|register|expect DIR [NAME...]\n");
    return 2;
  }
  const std::string command = argv[1];
  const char* dir = argv[2];
  QV_SET_MESSAGE_HANDLER(&Answer, nullptr);
  if (command == "create") {
    const int16_t rc = INSTALL_NETWORK_DB(dir, 100);
    return rc == 1 ? 0 : Fail("INSTALL_NETWORK_DB", rc);
  }
  if (command == "extend" && argc == 4) {
    const int16_t rc = INSTALL_NETWORK_DB(dir, static_cast<int16_t>(std::atoi(argv[3])));
    return rc == 1 ? 0 : Fail("INSTALL_NETWORK_DB", rc);
  }
  SET_DB_DIR(dir);
  if (command == "hold" && argc == 4) {
    ControlInfo info{};
    const int16_t rc = GET_CONTROL_INFO(&info);  // opens this task's handle
    if (rc != 1) return Fail("GET_CONTROL_INFO", rc);
    const HANDLE flag = CreateFileA(argv[3], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (flag == INVALID_HANDLE_VALUE) return Fail("CreateFile of the flag", 0);
    CloseHandle(flag);
    for (int i = 0; i < 1200 && GetFileAttributesA(argv[3]) != INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(50);
    }
    TERMINATE();
    return 0;
  }
  if (command == "register" && argc == 4) {
    const int16_t rc = INSTALL_SINGLE_USER(argv[3], "registered on Windows");
    return rc == 1 ? 0 : Fail("INSTALL_SINGLE_USER", rc);
  }
  if (command == "expect") {
    std::set<std::string> wanted(argv + 3, argv + argc);
    std::set<std::string> found;
    for (uint32_t ordinal = 0; ordinal < QV_MAX_INDEX_ENTRIES; ++ordinal) {
      const InstallRecord* r = GET_NEXT_INSTALL(ordinal, 1);
      if (r == nullptr) break;
      found.insert(r->machine_name);
    }
    for (const std::string& name : wanted) {
      if (GET_INSTALL(name.c_str(), 1) == nullptr) {
        std::fprintf(stderr, "db_cross: GET_INSTALL(%s) found nothing\n", name.c_str());
        return 1;
      }
    }
    if (found != wanted) {
      std::fprintf(stderr, "db_cross: the installations differ from those expected\n");
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "db_cross: unknown command %s\n", command.c_str());
  return 2;
}
