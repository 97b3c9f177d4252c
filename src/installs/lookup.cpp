// Finding an installation by its machine name through the sorted index.
#include <cstring>
#include <utility>

#include "frame/frame.h"
#include "installs/installs.h"
#include "store/store.h"

namespace qv {
namespace {

// True when the key agrees with the name in the first five characters (the
// comparison ends at the first NUL).
bool KeyAgrees(const char* name, const InstallIndexEntry& entry) {
  return CompareIndexKeys(name, entry.key) == 0;
}

// The record's machine name equals `name` (of `length` characters) in full,
// byte for byte.  The field may lack its NUL: a name of 40 characters then
// equals no name that can be looked up.
bool MachineNameIs(const InstallRecord& record, const char* name, size_t length) {
  return FieldLength(record.machine_name, sizeof record.machine_name) == length &&
         std::memcmp(record.machine_name, name, length) == 0;
}

}  // namespace

int32_t FindInstall(FileHandle handle, const char* machine_name, Index* index_out,
                    InstallRecord* record_buffer, int16_t lock) {
  if (handle < 0 || index_out == nullptr || record_buffer == nullptr ||
      machine_name == nullptr) {
    return -1;
  }
  const size_t length = strnlen(machine_name, kMaxMachineName + 1);
  if (length == 0 || length > kMaxMachineName) return -1;  // no record holds such a name

  std::optional<Index> index = ReadIndex(handle);  // reads the header first
  if (!index) return -1;
  const int32_t n = static_cast<int32_t>(index->size());

  // Binary search for any entry of the run whose key agrees with the name.
  // Free entries (empty keys) compare below every name and stand first.
  int32_t low = 0;
  int32_t high = n - 1;
  int32_t found = -1;
  while (low <= high) {
    const int32_t middle = low + (high - low) / 2;
    const int16_t c = CompareIndexKeys(machine_name, (*index)[middle].key);
    if (c == 0) {
      found = middle;
      break;
    }
    if (c < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  if (found < 0) return -1;

  int32_t position = found;
  while (position > 0 && KeyAgrees(machine_name, (*index)[position - 1])) --position;

  // Walk the run to its end; the names within it stand in no order.
  for (; position < n && KeyAgrees(machine_name, (*index)[position]); ++position) {
    const InstallIndexEntry& entry = (*index)[position];
    if (!QV_REF_IN_USE(entry.reference)) continue;
    InstallRecord record{};
    if (!ReadInstallRecord(handle, entry.reference, &record)) continue;  // reported
    if (!MachineNameIs(record, machine_name, length)) continue;

    if (lock != 0) {
      const auto offset = static_cast<int32_t>(entry.reference & QV_REF_OFFSET_MASK);
      if (!LockRegion(handle, offset, QV_INSTALL_SIZE)) return -1;
    }
    *record_buffer = record;
    *index_out = std::move(*index);
    return position;
  }
  return -1;
}

}  // namespace qv
