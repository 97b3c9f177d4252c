// A workstation's programs, as they use the library: through its exported
// functions only.  Which copy of the library a run loads is chosen by the
// caller (LD_LIBRARY_PATH); the run prints the file it loaded.
//
//   installs_workstation server  DB_DIR ENTRIES
//       creates the network user database (a server setup)
//   installs_workstation setup   SETTINGS DB_DIR MACHINE REMARKS
//       registers the workstation (a workstation setup run from the
//       library's directory), naming SETTINGS as the setup program's
//       settings file
//   installs_workstation product MACHINE
//       the product: its own record with merged options, and IS_LOG_LOCAL
//
// Prints key=value lines; exits 0 when every call gave what it should.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv_regis.h"

namespace {

int g_boxes = 0;

int16_t CountBox(void*, const char* text, const char* caption, uint16_t style) {
  ++g_boxes;
  std::fprintf(stderr, "box [%s] %s\n", caption, text);
  return (style & 0xF) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

// The printable form of a text field that may lack its NUL.
std::string Field(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

int Server(const char* db_dir, int entries) {
  const int16_t result = INSTALL_NETWORK_DB(db_dir, static_cast<int16_t>(entries));
  std::printf("install_network_db=%d\n", result);
  return result == 1 ? 0 : 1;
}

int Setup(const char* settings, const char* db_dir, const char* machine, const char* remarks) {
  // The registration dialog cannot be shown without a terminal; the call
  // still names the settings file that registration writes.
  std::printf("register_dialog=%d\n", REGISTERWORKSTATIONINSTALL(0, settings));
  SET_DB_DIR(db_dir);
  const int16_t result = INSTALL_SINGLE_USER(machine, remarks);
  std::printf("install_single_user=%d\n", result);
  char dir[QV_MAX_DB_DIR + 1];
  GET_DB_DIR(dir);
  std::printf("db_dir=%s\n", dir);
  return result == 1 ? 0 : 1;
}

int Product(const char* machine) {
  const InstallRecord* record = GET_INSTALL(machine, 1);
  char dir[QV_MAX_DB_DIR + 1];
  GET_DB_DIR(dir);
  std::printf("db_dir=%s\n", dir);
  if (record == nullptr) {
    std::printf("found=0\n");
    return 1;
  }
  std::printf("found=1\n");
  std::printf("machine_name=%s\n", Field(record->machine_name, 40).c_str());
  std::printf("remarks=%s\n", Field(record->remarks, 80).c_str());
  std::printf("profile_name=%s\n", Field(record->profile_name, 40).c_str());
  std::printf("flags=0x%X\n", static_cast<unsigned>(record->options.flags));
  std::printf("value_4=%u\n", static_cast<unsigned>(record->options.value_4));
  std::printf("value_86=%u\n", static_cast<unsigned>(record->options.value_86));
  std::printf("path=%s\n", Field(record->options.path, 80).c_str());
  std::printf("created_equals_modified=%d\n", record->created == record->modified ? 1 : 0);
  std::printf("is_log_local=%d\n", IS_LOG_LOCAL(machine));
  TERMINATE();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setsid();  // no controlling terminal: boxes and dialogs never wait for a user
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GET_INSTALL), &info) != 0 && info.dli_fname) {
    std::printf("library=%s\n", info.dli_fname);
  }
  QV_SET_MESSAGE_HANDLER(CountBox, nullptr);

  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "server" && argc == 4) {
    rc = Server(argv[2], std::atoi(argv[3]));
  } else if (mode == "setup" && argc == 6) {
    rc = Setup(argv[2], argv[3], argv[4], argv[5]);
  } else if (mode == "product" && argc == 3) {
    rc = Product(argv[2]);
  } else {
    std::fprintf(stderr, "usage: %s server|setup|product ...\n", argv[0]);
  }
  std::printf("boxes=%d\n", g_boxes);
  return rc;
}
