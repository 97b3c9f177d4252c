// The exports that change the database, on the Win32 platform's real files,
// with the n-th file operation failing (n = 1, 2, ... until the export runs
// without meeting its fault), in two ways: an error on any call, and a write
// that puts half its bytes and then finds the disk full.  After each case the
// library opens the database afresh; the file holds either the old content
// or the export's whole change, the export's result says which, and a change
// that did not happen can be made by the next call.
//
// All in this process: the library is started and terminated for each case,
// on a fixed clock so that every run stamps the same times.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "platform/win32/win32_platform.h"
#include "platform/wrappers/fake_clock.h"
#include "platform/wrappers/fault_platform.h"
#include "qv_regis.h"
#include "win32_test_support.h"

namespace qv::test {
namespace {

using Fault = FaultPlatform::Fault;
using Op = FaultPlatform::Op;

constexpr int kMaxCases = 2000;  // a sweep that never ends is a failure, not a hang

int16_t Quiet(void*, const char*, const char*, uint16_t style) {
  return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  GetFileSizeEx(h, &size);
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD n = 0;
  const bool ok = bytes.empty() || ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n,
                                            nullptr);
  CloseHandle(h);
  if (!ok || n != bytes.size()) return std::nullopt;
  return bytes;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
                  n == bytes.size();
  CloseHandle(h);
  return ok;
}

// What a database holds apart from the header's counters: the index size,
// the profile slots byte for byte and every installation an index entry
// refers to; `torn` when the file is not a complete database.
struct State {
  bool present = false;
  bool torn = false;
  int32_t entries = 0;
  std::string slots;
  std::map<std::string, std::string> records;
  bool operator==(const State&) const = default;
};

State Parse(const std::optional<std::string>& bytes) {
  State s;
  if (!bytes) return s;
  s.present = true;
  s.torn = true;
  if (bytes->size() < QV_HEADER_SIZE) return s;
  ControlInfo h;
  std::memcpy(&h, bytes->data(), sizeof h);
  if (h.index_entries < 1 || h.index_entries > QV_MAX_INDEX_ENTRIES) return s;
  const size_t profiles = QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * size_t(h.index_entries);
  if (bytes->size() < profiles + QV_PROFILE_AREA_SIZE) return s;
  s.entries = h.index_entries;
  s.slots = bytes->substr(profiles, QV_PROFILE_AREA_SIZE);
  for (int32_t i = 0; i < h.index_entries; ++i) {
    InstallIndexEntry e;
    std::memcpy(&e, bytes->data() + QV_HEADER_SIZE + QV_INDEX_ENTRY_SIZE * size_t(i), sizeof e);
    if (!QV_REF_IN_USE(e.reference)) continue;
    const size_t at = e.reference & QV_REF_OFFSET_MASK;
    if (at < profiles + QV_PROFILE_AREA_SIZE || at + QV_INSTALL_SIZE > bytes->size()) return s;
    const std::string record = bytes->substr(at, QV_INSTALL_SIZE);
    s.records[std::string(record.c_str())] = record;
  }
  s.torn = false;
  return s;
}

// The library on the Win32 platform, with a fixed clock and faults on top.
struct Library {
  Win32Platform win32;
  FakeClock clock{win32};
  FaultPlatform fault{clock};
  explicit Library(const std::string& db_dir) {
    LibraryStart(fault);
    QV_SET_MESSAGE_HANDLER(&Quiet, nullptr);
    SET_DB_DIR(db_dir.c_str());
  }
  ~Library() { TERMINATE(); }
};

ProfileRecord NewProfile(const char* name, const char* description) {
  ProfileRecord p{};
  std::snprintf(p.name, sizeof p.name, "%s", name);
  std::snprintf(p.description, sizeof p.description, "%s", description);
  std::snprintf(p.options.path, sizeof p.options.path, "S:\\%s", name);
  p.options.flags = 0x848F;
  return p;
}

enum class Mode { kError, kShortWrite };

struct Export {
  const char* name;
  std::function<int16_t(const std::string& dir)> run;
};

class Win32Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(CreateDirectoryA(db_dir().c_str(), nullptr));
    // The database of every case: a few profiles and installations.  The
    // source of the restore has one profile more.
    {
      Library lib(db_dir());
      ASSERT_EQ(INSTALL_NETWORK_DB(db_dir().c_str(), 24), 1);
      for (const char* name : {"Alpha", "Beta", "Gamma"}) {
        const ProfileRecord p = NewProfile(name, "a profile of the sweep");
        ASSERT_EQ(ADD_PROFILE(&p), 1);
      }
      for (int i = 1; i <= 8; ++i) {
        char machine[16];
        std::snprintf(machine, sizeof machine, "PC-%02d", i);
        ASSERT_EQ(INSTALL_SINGLE_USER(machine, "remarks of the sweep"), 1);
      }
    }
    const auto bytes = ReadWhole(db_file());
    ASSERT_TRUE(bytes.has_value());
    pristine_ = *bytes;
    {
      Library lib(db_dir());
      const ProfileRecord p = NewProfile("Restored", "only in the restored copy");
      ASSERT_EQ(ADD_PROFILE(&p), 1);
    }
    const auto restored = ReadWhole(db_file());
    ASSERT_TRUE(restored.has_value());
    source_ = *restored;
    ASSERT_FALSE(Parse(pristine_).torn);
  }

  std::string db_dir() const { return root_ + "\\DB"; }
  std::string db_file() const { return db_dir() + "\\" QV_DB_FILE_NAME; }
  std::string source_file() const { return root_ + "\\SOURCE.IDB"; }

  // The database directory as every case starts: the database alone; and
  // the restore's source.
  void Reset() {
    WIN32_FIND_DATAA data;
    const HANDLE search = FindFirstFileA((db_dir() + "\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          DeleteFileA((db_dir() + "\\" + data.cFileName).c_str());
        }
      } while (FindNextFileA(search, &data));
      FindClose(search);
    }
    ASSERT_TRUE(WriteWhole(db_file(), pristine_));
    ASSERT_TRUE(WriteWhole(source_file(), source_));
  }

  // One run of the export; with a mode, its nth operation of that kind
  // fails.  Whether the fault fired, in `fired`.
  int16_t Run(const Export& e, std::optional<Mode> mode, int nth, bool* fired) {
    Library lib(db_dir());
    if (mode == Mode::kError) lib.fault.FailOperation(nth, Fault::kError, err::kGeneralFailure);
    if (mode == Mode::kShortWrite) {
      lib.fault.FailAt(Op::kWrite, nth, err::kDiskFull, Fault::kShortWrite);
    }
    const int16_t result = e.run(db_dir());
    *fired = mode.has_value() && !lib.fault.FaultPending();
    lib.fault.ClearFaults();
    return result;
  }

  // Whether the library opens the database afresh.
  bool Opens() {
    Library lib(db_dir());
    ControlInfo info{};
    return GET_CONTROL_INFO(&info) == 1;
  }

  // The sweep of one export in one mode; its findings, one a line.
  std::string Sweep(const Export& e, Mode mode, int* cases) {
    std::string findings;
    auto note = [&](int nth, const std::string& what) {
      findings += std::string(e.name) + (mode == Mode::kError ? ", error" : ", short write") +
                  ", n=" + std::to_string(nth) + ": " + what + "\n";
    };
    Reset();
    const State before = Parse(ReadWhole(db_file()));
    bool fired = false;
    if (Run(e, std::nullopt, 0, &fired) != 1) {
      note(0, "the export fails without a fault");
      return findings;
    }
    const State after = Parse(ReadWhole(db_file()));
    if (after.torn || after == before) {
      note(0, "the export without a fault makes no whole change");
      return findings;
    }
    for (int nth = 1; nth <= kMaxCases; ++nth) {
      Reset();
      const int16_t result = Run(e, mode, nth, &fired);
      ++*cases;
      const bool opens = Opens();
      const State now = Parse(ReadWhole(db_file()));
      if (!opens) note(nth, "the database does not open afterwards");
      if (now == after) {
        if (result != 1) note(nth, "result " + std::to_string(result) + " but the change is made");
      } else if (now == before) {
        if (result == 1) note(nth, "result 1 but the file holds the old content");
        // Nothing left behind stands in the way of the next attempt.
        bool again_fired = false;
        if (Run(e, std::nullopt, 0, &again_fired) != 1 ||
            !(Parse(ReadWhole(db_file())) == after)) {
          note(nth, "the export run again afterwards does not make its change");
        }
      } else {
        note(nth, !now.present ? "no database file"
                  : now.torn   ? "the database file is not complete"
                               : "the content is neither the old nor the new");
      }
      if (!fired) {
        if (result != 1) note(nth, "the export ran without its fault but failed");
        break;  // the sweep is complete
      }
      if (nth == kMaxCases) note(nth, "the sweep did not end");
    }
    return findings;
  }

  TempDir temp_{"qv_faults_"};
  const std::string root_ = temp_.path();
  std::string pristine_;
  std::string source_;
};

TEST_F(Win32Faults, EveryExportFailsCleanlyAndTheFileStaysValid) {
  const std::string source = source_file();
  const Export exports[] = {
      {"ADD_PROFILE",
       [](const std::string&) {
         const ProfileRecord p = NewProfile("Delta", "added by the sweep");
         return ADD_PROFILE(&p);
       }},
      {"UPDATE_PROFILE",
       [](const std::string&) {
         ProfileRecord p = NewProfile("Beta", "changed by the sweep");
         return UPDATE_PROFILE(&p);
       }},
      {"DELETE_PROFILE", [](const std::string&) { return DELETE_PROFILE("Alpha"); }},
      {"INSTALL_SINGLE_USER",
       [](const std::string&) { return INSTALL_SINGLE_USER("PC-NEW", "registered by the sweep"); }},
      {"UNINSTALL_SINGLE_USER", [](const std::string&) { return UNINSTALL_SINGLE_USER("PC-03"); }},
      {"INSTALL_NETWORK_DB extend",
       [](const std::string& dir) { return INSTALL_NETWORK_DB(dir.c_str(), 40); }},
      {"QV_RESTORE_NETWORK_DB",
       [source](const std::string& dir) {
         return QV_RESTORE_NETWORK_DB(dir.c_str(), source.c_str());
       }},
  };
  int cases = 0;
  std::string findings;
  for (const Export& e : exports) {
    for (Mode mode : {Mode::kError, Mode::kShortWrite}) findings += Sweep(e, mode, &cases);
  }
  std::printf("%d fault cases over %zu exports\n", cases, std::size(exports));
  EXPECT_EQ(findings, "");
  EXPECT_GT(cases, 2 * static_cast<int>(std::size(exports))) << "every sweep met faults";
}

}  // namespace
}  // namespace qv::test
