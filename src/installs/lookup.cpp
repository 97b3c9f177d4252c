// Finding an installation by its machine name through the sorted index.
#include <cstring>
#include <string>
#include <unordered_map>

#include "frame/frame.h"
#include "installs/installs.h"
#include "store/store.h"

namespace qv {
namespace {

constexpr size_t kNameWidth = sizeof(InstallRecord::machine_name);
// Names kept per handle; beyond this (records of many removed installations)
// the names start anew.
constexpr size_t kMaxNames = 2 * QV_MAX_INDEX_ENTRIES;

// Machine names of the records that this handle has read, by record offset
// (see FindInstall).
struct NameCache : HandleCache {
  int32_t index_entries = -1;  // the layout the offsets belong to
  std::unordered_map<uint32_t, std::string> names;

  void Follow(const Layout& layout) {
    if (layout.index_entries == index_entries) return;
    names.clear();
    index_entries = layout.index_entries;
  }
  void Keep(uint32_t offset, const InstallRecord& record) {
    if (names.size() >= kMaxNames) names.clear();
    names[offset].assign(record.machine_name,
                         FieldLength(record.machine_name, sizeof record.machine_name));
  }
};

// True when the key agrees with the name in the first five characters.
bool KeyAgrees(const char* name, const InstallIndexEntry& entry) {
  return CompareIndexKeys(name, entry.key) == 0;
}

// A cached name belongs to an entry only if the entry's key is its key.
bool KeyOf(const std::string& name, const InstallIndexEntry& entry) {
  format::Key key;
  format::MakeKey(name.c_str(), key);
  return std::memcmp(key, entry.key, sizeof key) == 0;
}

bool MachineNameIs(const InstallRecord& record, const char* name, size_t length) {
  return FieldLength(record.machine_name, kNameWidth) == length &&
         std::memcmp(record.machine_name, name, length) == 0;
}

}  // namespace

int32_t FindInstall(FileHandle handle, const Snapshot& snap, const char* machine_name,
                    InstallRecord* record_buffer, int16_t lock) {
  if (handle < 0 || record_buffer == nullptr || machine_name == nullptr) return -1;
  const size_t length = strnlen(machine_name, kMaxMachineName + 1);
  if (length == 0 || length > kMaxMachineName) return -1;  // no record holds such a name
  const Index index = snap.index;
  const auto n = static_cast<int32_t>(index.size());

  // Binary search for any entry of the run whose key agrees with the name.
  // Free entries (empty keys) compare below every name and stand first.
  int32_t low = 0;
  int32_t high = n - 1;
  int32_t found = -1;
  while (low <= high) {
    const int32_t middle = low + (high - low) / 2;
    const int16_t c = CompareIndexKeys(machine_name, index[static_cast<size_t>(middle)].key);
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
  while (position > 0 && KeyAgrees(machine_name, index[static_cast<size_t>(position - 1)])) {
    --position;
  }

  NameCache& cache = CacheOf<NameCache>(handle, CacheSlot::kNames);
  cache.Follow(snap.layout);
  // Walk the run to its end; the names within it stand in no order.
  for (; position < n && KeyAgrees(machine_name, index[static_cast<size_t>(position)]);
       ++position) {
    const InstallIndexEntry& entry = index[static_cast<size_t>(position)];
    if (!format::InUse(entry)) continue;
    const uint32_t offset = format::RecordOffset(entry.reference);
    if (auto it = cache.names.find(offset); it != cache.names.end()) {
      if (!KeyOf(it->second, entry)) {
        cache.names.clear();  // the file is not what the names were read from
      } else if (it->second.size() != length ||
                 std::memcmp(it->second.data(), machine_name, length) != 0) {
        continue;  // another installation: nothing to read
      }
    }
    InstallRecord record;
    if (!ReadInstallRecord(handle, snap.layout, entry.reference, &record)) continue;  // reported
    cache.Keep(offset, record);
    if (!MachineNameIs(record, machine_name, length)) continue;

    if (lock != 0) {
      if (!LockRegion(handle, static_cast<int32_t>(offset), QV_INSTALL_SIZE)) return -1;
      // The record as it stands under the lock.
      if (!ReadInstallRecord(handle, snap.layout, entry.reference, &record) ||
          !MachineNameIs(record, machine_name, length)) {
        const SaveErrno keep;
        UnlockRegion(handle, static_cast<int32_t>(offset), QV_INSTALL_SIZE);
        return -1;
      }
    }
    *record_buffer = record;
    return position;
  }
  return -1;
}

bool MachineNameOf(FileHandle handle, const Snapshot& snap, const InstallIndexEntry& entry,
                   char (&name)[sizeof(InstallRecord::machine_name) + 1]) {
  NameCache& cache = CacheOf<NameCache>(handle, CacheSlot::kNames);
  cache.Follow(snap.layout);
  const uint32_t offset = format::RecordOffset(entry.reference);
  auto it = cache.names.find(offset);
  if (it == cache.names.end() || !KeyOf(it->second, entry)) {
    InstallRecord record;
    if (!ReadInstallRecord(handle, snap.layout, entry.reference, &record)) return false;
    cache.Keep(offset, record);
    it = cache.names.find(offset);
  }
  std::memcpy(name, it->second.data(), it->second.size());
  name[it->second.size()] = '\0';
  return true;
}

}  // namespace qv
