// Test support: the built qvadmin run as a child process on database files
// in a temporary directory of each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_regis.h"
#include "qv_regis_format.h"

namespace qvadmin::test {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs qvadmin with `args`; stdin is /dev/null, stdout and stderr are pipes.
// `env` adds NAME=VALUE entries; QV_DB_DIR of the test process is not passed.
Outcome Qvadmin(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Runs qvadmin on a pseudo-terminal (stdin, stdout and stderr), answering
// `answer` once `prompt` has appeared, after calling `on_prompt`.  Result:
// exit code and all output.
Outcome QvadminOnTerminal(const std::vector<std::string>& args, const std::string& prompt,
                          const std::string& answer, const std::function<void()>& on_prompt = {});

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// Whether `dir` holds a file named `name` in any letter case (the library
// matches file names so, and may write QV_NWLIC.bak for QV_NWLIC.BAK).
bool ExistsAnyCase(const std::string& dir, const std::string& name);

// A directory of its own per test, with a database helper.
class QvadminTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // qvadmin --db <dir> args...
  Outcome Db(std::vector<std::string> args) const;
  // qvadmin --db <dir> --json args..., which must succeed; stdout parsed.
  nlohmann::json Json(std::vector<std::string> args) const;
  // Runs and expects exit code 0, reporting the output otherwise.
  void Ok(std::vector<std::string> args) const;

  std::string file() const { return dir + "/" QV_DB_FILE_NAME; }
  // Locks profile slot `slot` of the database as another workstation would
  // (an open file description of this process); ReleaseSlot undoes it.
  // Result: that description, or -1.
  int HoldSlot(size_t slot) const;
  static void ReleaseSlot(int fd);
  // Locks `length` bytes at `offset` as another workstation would; the
  // description, or -1.  Released with ReleaseSlot.
  int HoldRange(uint64_t offset, uint64_t length, bool exclusive = true) const;
  std::string bytes() const { return ReadFile(file()); }
  void set_bytes(const std::string& b) const { WriteFile(file(), b); }

  std::string dir;
};

// Typed access to the bytes of a database file.
template <class T>
T Get(const std::string& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}
template <class T>
void Put(std::string& bytes, size_t offset, const T& value) {
  if (offset + sizeof(T) > bytes.size()) bytes.resize(offset + sizeof(T));
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}
inline size_t EntryAt(size_t i) { return qv::format::kIndexOffset + qv::format::kEntrySize * i; }
inline size_t SlotAt(const std::string& bytes, size_t slot) {
  return qv::format::kIndexOffset +
         qv::format::kEntrySize * size_t(Get<ControlInfo>(bytes, 0).index_entries) +
         qv::format::kSlotSize * slot;
}

}  // namespace qvadmin::test
