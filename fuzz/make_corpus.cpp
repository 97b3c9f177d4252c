// Makes the seed corpus of the fuzz targets: databases written by the library
// itself on the in-memory platform (new, with profiles and installations,
// with removed installations, extended, a header without index), each with a
// program of calls behind it; settings texts; answers files.
//
//   make_corpus DIR     writes DIR/db_exports_fuzz/*, DIR/ini_fuzz/*,
//                       DIR/answers_fuzz/*
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "platform/memory/memory_platform.h"
#include "qv_regis.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// kDbPath must stay kDir plus a backslash and QV_DB_FILE_NAME: the databases are created through
// kDir but read back through kDbPath.
constexpr char kDir[] = "C:\\QV";
constexpr char kDbPath[] = "C:\\QV\\QV_NWLIC.IDB";

// Testing the stream once after the write also catches a file that did not open, since the failed
// state persists. Any failure ends the program with status 1.
void Write(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Copying by iterators keeps embedded NULs, which the settings seeds use as separators.
void Write(const fs::path& path, const std::string& text) { Write(path, Bytes(text.begin(), text.end())); }

// A database made by `build` through the exports, as its file holds it.
Bytes MakeDatabase(int16_t entries, const std::function<void()>& build) {
  // Each call has a platform of its own, so no file passes from one seed database to the next. It
  // dies on return, which is why the file is handed back as a copy.
  qv::MemoryPlatform mem;
  qv::LibraryStart(mem);
  mem.SetModuleFileName("C:\\QV\\QV_REGIS.DLL");
  SET_DB_DIR(kDir);
  if (INSTALL_NETWORK_DB(kDir, entries) != 1) {
    std::fprintf(stderr, "make_corpus: INSTALL_NETWORK_DB failed\n");
    std::exit(1);
  }
  build();
  TERMINATE();
  WEP(0);
  return *mem.GetFile(kDbPath);
}

void AddProfile(const char* name, uint32_t flags) {
  // Zeroing the whole record leaves a NUL after a name cut to 39 characters, and gives the fields
  // not set here a fixed content.
  ProfileRecord r{};
  std::strncpy(r.name, name, sizeof r.name - 1);
  std::snprintf(r.description, sizeof r.description, "Profile %s", name);
  r.options.flags = flags;
  r.options.value_4 = 7;
  std::strcpy(r.options.path, "F:\\QV\\DATA");
  ADD_PROFILE(&r);
}

void Register(const char* name, const char* remarks) { INSTALL_SINGLE_USER(name, remarks); }

// Installs that name a profile and override some options.
void Customise(const char* name, const char* profile) {
  // Merge is 0 because the record is written back below: it should hold the installation's own
  // options, not those of its profile.
  InstallRecord* r = GET_INSTALL(name, 0);
  if (r == nullptr) return;
  InstallRecord copy = *r;
  // strncpy fills the rest of its range with zeros, so an empty `profile` clears the field.
  std::strncpy(copy.profile_name, profile, sizeof copy.profile_name - 1);
  std::strcpy(copy.subdir_name, "SUB");
  copy.use_subdir = 1;
  // Mask bits and flag bits are numbered differently: log-local is 0x1000 in the mask but 0x0800
  // in the flags, and 0x0800 in the mask stands for value_4.
  copy.override_mask = QV_OVR_LOG_LOCAL | QV_OVR_VALUE_4;
  copy.options.flags |= QV_FLAG_LOG_LOCAL;
  UPDATE_INSTALL(&copy);
}

// A program for the database fuzzer: the calls, then its length.
Bytes WithProgram(Bytes file, const Bytes& program) {
  // The length comes last so that the program can be found from the end of the input, whatever the
  // size of the database. It is one byte, so a program may have at most 255 bytes; EveryCall gives
  // 18 * 6 = 108 and Changes 40.
  file.insert(file.end(), program.begin(), program.end());
  file.push_back(static_cast<uint8_t>(program.size()));
  return file;
}

// Every call once, with arguments that take names from the file.
Bytes EveryCall() {
  Bytes p;
  for (uint8_t op = 0; op < 18; ++op) {
    p.push_back(op);
    // The arguments differ from call to call: 1 to 5 for call 0, 8 to 12 for call 1, up to 120 to
    // 124 for call 17, so none overflows a byte.
    for (uint8_t a = 1; a <= 5; ++a) p.push_back(static_cast<uint8_t>(op * 7 + a));
  }
  return p;
}

// Changes: add, update, delete profiles; register, update, remove
// installations; extend; read back.
Bytes Changes() {
  return {5, 0x40, 0x30, 0x01, 0x02,     // ADD_PROFILE, a new name
          6, 0x00, 0x02, 0x10, 0x00, 0x33, 0x20, 0x00, 0x44,  // UPDATE_PROFILE
          13, 0x10, 0x05,                // INSTALL_SINGLE_USER "PC-16"
          15, 0x00, 0x01, 0x30, 0x00, 0x55,  // UPDATE_INSTALL
          10, 0x01, 0x00,                // GET_INSTALL merged
          12, 0x05, 0x00,                // GET_INSTALL_NAME_LIST
          16, 0x02,                      // INSTALL_NETWORK_DB + 3
          9, 0x01,                       // GET_NEXT_INSTALL
          14, 0x00,                      // UNINSTALL_SINGLE_USER
          7, 0x01,                       // DELETE_PROFILE
          4, 17, 0};                     // name list, TERMINATE, control info
}

void DatabaseSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  const Bytes fresh = MakeDatabase(3, [] {});
  // The deleted profile is the middle one, with others added before and after it. Lab's flags are
  // Office's plus QV_FLAG_LOG_LOCAL (0x0800).
  const Bytes profiles = MakeDatabase(4, [] {
    AddProfile("Office", 0x848F);
    AddProfile("Lab", 0x8C8F);
    AddProfile("Kiosk", 0x0001);
    DELETE_PROFILE("Lab");
  });
  // PC-ONE and PC-ONE2 share the index key "PC-ON", as a key holds only five characters; telling
  // them apart takes the full name in the record.
  const Bytes installs = MakeDatabase(6, [] {
    AddProfile("Office", 0x848F);
    Register("PC-ONE", "Room 1");
    Register("PC-ONE2", "Room 1, second desk");
    Register("ALPHA", "Front desk");
    Register("BRAVO", "");
    Customise("ALPHA", "Office");
    Customise("PC-ONE2", "");
  });
  const Bytes removed = MakeDatabase(4, [] {
    Register("CHARLIE", "Store");
    Register("DELTA", "Workshop");
    Register("ECHO", "Office");
    UNINSTALL_SINGLE_USER("DELTA");
  });
  // The first two names use up both entries, so HOTEL needs the room that the second
  // INSTALL_NETWORK_DB call adds.
  const Bytes extended = MakeDatabase(2, [] {
    Register("FOXTROT", "Hall");
    Register("GOLF", "Hall");
    INSTALL_NETWORK_DB(kDir, 3);
    Register("HOTEL", "Annex");
  });
  // Both entries are taken, so the registration in Changes starts from an index with no free
  // entry.
  const Bytes full = MakeDatabase(2, [] {
    Register("INDIA", "Top floor");
    Register("JULIET", "Top floor");
  });
  // The index is cut off with the rest, so its entry count is set to 0 to agree with a file of 64
  // bytes.
  Bytes header_only(fresh.begin(), fresh.begin() + QV_HEADER_SIZE);
  reinterpret_cast<ControlInfo*>(header_only.data())->index_entries = 0;

  const struct {
    const char* name;
    const Bytes& file;
  } files[] = {{"fresh", fresh},       {"profiles", profiles}, {"installs", installs},
               {"removed", removed},   {"extended", extended}, {"full", full},
               {"header-only", header_only}};
  for (const auto& f : files) {
    Write(dir / (std::string(f.name) + "-every-call"), WithProgram(f.file, EveryCall()));
    Write(dir / (std::string(f.name) + "-changes"), WithProgram(f.file, Changes()));
  }
}

void IniSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  using namespace std::string_literals;
  // The s suffix is needed: without it a string would end at its first NUL. The seeds vary line
  // ends, letter case, quotes, blanks and a repeated section; the last has an empty text.
  const std::string seeds[] = {
      "Registration\0Network DB Dir\0F:\\QV\0"s
      "[Registration]\r\nName=J. Smith\r\nCompany=\"Quorvale Ltd \"\r\n\r\n[Other]\r\nx=1\r\n"s,
      "Registration\0Company\0ACME\0"s "; settings\n[registration]\nname = a\ncompany=b\n"s,
      "New\0Key\0'quoted'\0"s "[A]\na=1\n[B]\nb=2"s,
      "A\0b\0  spaced  \0"s "[A]\r\n;comment\r\nb=old\r\n\r\n[A]\r\nb=second\r\n"s,
      "S\0K\0V\0"s,
  };
  // Seeds are named by position, so one inserted in the middle renames those after it.
  int i = 0;
  for (const std::string& s : seeds) Write(dir / ("seed-" + std::to_string(i++)), s);
}

void AnswersSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  // No NULs here, so plain literals do. Sections come more than once, and one seed leaves 1001
  // empty before giving it a value in a second [500].
  const std::string seeds[] = {
      "[500]\n1001=PC-SETUP\n1002=\"Room 12, J. Smith\"\n1006=1\n1008=1\nbutton=101\n"
      "[200]\nbutton=102\n",
      "; server\n[600]\r\n1001=Admin\r\n1002=Quorvale Ltd\r\nbutton=enter\r\n[200]\r\nbutton=close\r\n",
      "[100]\n1001=\"  Name  \"\n1002=Co\n1004=1\n1005=0\n1007=1\nbutton=101\n[100]\nbutton=102\n",
      "[500]\n1001=\nbutton=101\n[500]\n1001=PC-2\nbutton=101\n",
  };
  int i = 0;
  for (const std::string& s : seeds) Write(dir / ("seed-" + std::to_string(i++)), s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  // DIR need not exist, as the parents are created too. A second run overwrites files of the same
  // name and leaves others in place.
  const fs::path dir = argv[1];
  DatabaseSeeds(dir / "db_exports_fuzz");
  IniSeeds(dir / "ini_fuzz");
  AnswersSeeds(dir / "answers_fuzz");
  return 0;
}
