// A workstation's programs, as they use the library: the library is loaded by
// path with dlopen() and reached only through its exported functions.
//
//   installs_workstation server  LIB DB_DIR ENTRIES
//       creates the network user database (a server setup)
//   installs_workstation setup   LIB SETTINGS DB_DIR MACHINE REMARKS
//       registers the workstation (a workstation setup run from LIB's
//       directory), naming SETTINGS as the setup program's settings file
//   installs_workstation product LIB MACHINE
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

void* g_library = nullptr;
int g_boxes = 0;

template <typename F>
F Symbol(const char* name) {
  void* p = dlsym(g_library, name);
  if (p == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(3);
  }
  return reinterpret_cast<F>(p);
}

int16_t CountBox(void*, const char* text, const char* caption, uint16_t style) {
  ++g_boxes;
  std::fprintf(stderr, "box [%s] %s\n", caption, text);
  return (style & 0xF) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

// The printable form of a text field that may lack its NUL.
std::string Field(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

int Server(const char* db_dir, int entries) {
  auto install_network_db = Symbol<int16_t (*)(const char*, int16_t)>("INSTALL_NETWORK_DB");
  const int16_t result = install_network_db(db_dir, static_cast<int16_t>(entries));
  std::printf("install_network_db=%d\n", result);
  return result == 1 ? 0 : 1;
}

int Setup(const char* settings, const char* db_dir, const char* machine, const char* remarks) {
  auto register_workstation =
      Symbol<int16_t (*)(QV_HWND, const char*)>("REGISTERWORKSTATIONINSTALL");
  auto set_db_dir = Symbol<void (*)(const char*)>("SET_DB_DIR");
  auto get_db_dir = Symbol<void (*)(char*)>("GET_DB_DIR");
  auto install_single_user =
      Symbol<int16_t (*)(const char*, const char*)>("INSTALL_SINGLE_USER");

  // The registration dialog cannot be shown without a terminal; the call
  // still names the settings file that registration writes.
  std::printf("register_dialog=%d\n", register_workstation(0, settings));
  set_db_dir(db_dir);
  const int16_t result = install_single_user(machine, remarks);
  std::printf("install_single_user=%d\n", result);
  char dir[QV_MAX_DB_DIR + 1];
  get_db_dir(dir);
  std::printf("db_dir=%s\n", dir);
  return result == 1 ? 0 : 1;
}

int Product(const char* machine) {
  auto get_install = Symbol<InstallRecord* (*)(const char*, int16_t)>("GET_INSTALL");
  auto is_log_local = Symbol<int16_t (*)(const char*)>("IS_LOG_LOCAL");
  auto get_db_dir = Symbol<void (*)(char*)>("GET_DB_DIR");
  auto terminate = Symbol<void (*)()>("TERMINATE");

  const InstallRecord* record = get_install(machine, 1);
  char dir[QV_MAX_DB_DIR + 1];
  get_db_dir(dir);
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
  std::printf("is_log_local=%d\n", is_log_local(machine));
  terminate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setsid();  // no controlling terminal: boxes and dialogs never wait for a user
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s server|setup|product LIB ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  g_library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (g_library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  Symbol<void (*)(QV_MESSAGE_HANDLER, void*)>("QV_SET_MESSAGE_HANDLER")(CountBox, nullptr);

  int rc = 2;
  if (mode == "server" && argc == 5) {
    rc = Server(argv[3], std::atoi(argv[4]));
  } else if (mode == "setup" && argc == 7) {
    rc = Setup(argv[3], argv[4], argv[5], argv[6]);
  } else if (mode == "product" && argc == 4) {
    rc = Product(argv[3]);
  }
  std::printf("boxes=%d\n", g_boxes);
  std::fflush(stdout);
  dlclose(g_library);
  return rc;
}
