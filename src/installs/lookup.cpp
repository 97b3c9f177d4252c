// Finding an installation by its machine name through the sorted index.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/frame.h"
#include "installs/installs.h"
#include "store/store.h"

namespace qv {
namespace {

constexpr size_t kNameWidth = sizeof(InstallRecord::machine_name);
// Names kept per handle; beyond this (records of many removed installations)
// the names start anew.
constexpr size_t kMaxNames = 2 * QV_MAX_INDEX_ENTRIES;

// Records of a key run that the handle does not know yet are read together
// when they lie within this many bytes of each other (they are mostly the
// latest registrations, side by side at the end of the file).
constexpr uint32_t kMaxSpan = 64 * 1024;
constexpr uint32_t kMaxSpanBuffer = 2 * kMaxSpan;

// A key run as a lookup last saw it: the references of its entries in use,
// in index order, and the kept name of each.
struct RunMemo {
  std::vector<uint32_t> references;
  std::vector<const std::string*> names;  // into NameCache::names
};

// Machine names of the records that this handle has read, by record offset
// (see FindInstall).
struct NameCache : HandleCache {
  int32_t index_entries = -1;  // the layout the offsets belong to
  std::unordered_map<uint32_t, std::string> names;
  // The runs looked up, by key: the index read at the next lookup tells
  // which of their references still stand there, and each reference's name
  // is then known without a search.  Their name pointers stay valid until
  // the names are dropped, which drops the runs too.
  std::unordered_map<uint64_t, RunMemo> runs;
  uint64_t generation = 0;  // moves whenever the names are dropped
  // Records read together in one transfer, for the length of one lookup.
  std::vector<uint8_t> span;

  void Clear() {
    names.clear();
    runs.clear();
    ++generation;
  }
  void Follow(const Layout& layout) {
    if (layout.index_entries == index_entries) return;
    Clear();
    index_entries = layout.index_entries;
  }
  void Keep(uint32_t offset, const InstallRecord& record) {
    if (names.size() >= kMaxNames) Clear();
    names[offset].assign(record.machine_name,
                         FieldLength(record.machine_name, sizeof record.machine_name));
  }
};

// The key of a name (its first five characters) as one number.
uint64_t RunKey(const char* name) {
  uint64_t key = 0;
  for (int i = 0; i < format::kKeyLength && name[i] != '\0'; ++i) {
    key |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  }
  return key;
}

// True when the key agrees with the name in the first five characters.
bool KeyAgrees(const char* name, const InstallIndexEntry& entry) {
  return entry.key[0] != '\0' && format::CompareKeyBytes(name, entry.key) == 0;
}

// A cached name belongs to an entry only if the entry's key is its key.
bool KeyOf(const std::string& name, const InstallIndexEntry& entry) {
  const size_t n = name.size() < format::kKeyLength ? name.size() : format::kKeyLength;
  for (size_t i = 0; i < sizeof entry.key; ++i) {
    if (entry.key[i] != (i < n ? name[i] : '\0')) return false;
  }
  return true;
}

// A kept name is the name sought (of `length` characters).  Names of one
// run share their first characters and mostly differ in their last ones:
// compared from the end.
bool SameName(const std::string& kept, const char* name, size_t length) {
  if (kept.size() != length) return false;
  for (size_t i = length; i-- > 0;) {
    if (kept[i] != name[i]) return false;
  }
  return true;
}

bool MachineNameIs(const InstallRecord& record, const char* name, size_t length) {
  return FieldLength(record.machine_name, kNameWidth) == length &&
         std::memcmp(record.machine_name, name, length) == 0;
}

// A record read in this lookup, at its offset.
struct FreshRecord {
  uint32_t offset;
  const InstallRecord* record;
};

// Reads the records at `offsets` (sorted, entries in use of one run, none
// known to the handle) several at a time, one transfer for those that lie
// within kMaxSpan of each other, each transfer made at once: where another
// holder is in the way, or a record does not lie whole inside the file,
// those records are left to be read one by one.  At most kMaxSpanBuffer
// bytes are read so.  The names of the records read are kept; `fresh`
// receives where each lies in the cache's span buffer (valid until the next
// lookup through the handle).
void ReadTogether(FileHandle handle, const Snapshot& snap, const std::vector<uint32_t>& offsets,
                  NameCache& cache, std::vector<FreshRecord>& fresh) {
  struct Group {
    size_t first, last;
    uint32_t start, size;
  };
  std::vector<Group> groups;
  uint32_t total = 0;
  for (size_t first = 0; first < offsets.size();) {
    size_t last = first;
    while (last + 1 < offsets.size() &&
           offsets[last + 1] + QV_INSTALL_SIZE - offsets[first] <= kMaxSpan) {
      ++last;
    }
    const uint32_t size = offsets[last] + QV_INSTALL_SIZE - offsets[first];
    if (last > first && total + size <= kMaxSpanBuffer) {
      groups.push_back({first, last, offsets[first], size});
      total += size;
    }
    first = last + 1;
  }
  cache.span.resize(total);
  uint32_t at = 0;
  for (const Group& g : groups) {
    bool whole = true;
    for (size_t i = g.first; whole && i <= g.last; ++i) {
      whole = snap.layout.RecordInFile(format::Reference(offsets[i]));
    }
    uint8_t* bytes = cache.span.data() + at;
    at += g.size;
    if (!whole || !TryReadWhole(handle, g.start, bytes, g.size)) continue;
    for (size_t i = g.first; i <= g.last; ++i) {
      const auto* record = reinterpret_cast<const InstallRecord*>(bytes + (offsets[i] - g.start));
      cache.Keep(offsets[i], *record);
      fresh.push_back({offsets[i], record});
    }
  }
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
    const char* key = index[static_cast<size_t>(middle)].key;
    const int c = key[0] == '\0' ? 1 : format::CompareKeyBytes(machine_name, key);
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
  int32_t end = position;
  while (end < n && KeyAgrees(machine_name, index[static_cast<size_t>(end)])) ++end;

  // The entries of the run that may be the one sought: those whose record's
  // name is the name, and those whose name the handle does not know (or
  // knows under another key: then the file is not what the names were read
  // from, and they are all dropped).  The names of the second kind are read
  // together first.
  std::vector<int32_t> candidates;
  std::vector<uint32_t> unknown;
  const uint64_t run_key = RunKey(machine_name);
  RunMemo seen;        // the run as it stands now
  bool as_kept = false;  // exactly as the handle keeps it
  const auto collect = [&] {
    candidates.clear();
    unknown.clear();
    seen = RunMemo{};
    seen.references.reserve(static_cast<size_t>(end - position));
    seen.names.reserve(static_cast<size_t>(end - position));
    const auto memo_it = cache.runs.find(run_key);
    const RunMemo* memo = memo_it == cache.runs.end() ? nullptr : &memo_it->second;
    as_kept = memo != nullptr;
    size_t next = 0;  // in the memo: where this entry stood last time
    for (int32_t i = position; i < end; ++i) {
      const InstallIndexEntry& entry = index[static_cast<size_t>(i)];
      if (!format::InUse(entry)) continue;
      const uint32_t reference = entry.reference;  // by value: the field is packed
      const uint32_t offset = format::RecordOffset(reference);
      const std::string* name = nullptr;
      // Entries keep their order within a run: one that stood here last
      // time (or behind one removed since) has the name it had.
      if (memo != nullptr) {
        for (size_t j = next; j < next + 2 && j < memo->references.size(); ++j) {
          if (memo->references[j] == reference) {
            as_kept = as_kept && j == next;
            name = memo->names[j];
            next = j + 1;
            break;
          }
        }
      }
      as_kept = as_kept && name != nullptr;
      if (name == nullptr) {
        const auto it = cache.names.find(offset);
        if (it != cache.names.end()) {
          if (!KeyOf(it->second, entry)) return false;
          name = &it->second;
        }
      }
      seen.references.push_back(reference);
      seen.names.push_back(name);
      if (name == nullptr) {
        unknown.push_back(offset);
      } else if (!SameName(*name, machine_name, length)) {
        continue;  // another installation: nothing to read
      }
      candidates.push_back(i);
    }
    as_kept = as_kept && next == memo->references.size();
    return true;
  };
  if (!collect()) {
    cache.Clear();
    collect();
  }
  const uint64_t generation = cache.generation;
  std::vector<FreshRecord> fresh;
  if (unknown.size() > 1) {
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    ReadTogether(handle, snap, unknown, cache, fresh);
  }
  // The run is kept when every name in it is known now.
  if (!as_kept && cache.generation == generation) {
    bool whole = true;
    for (size_t j = 0; whole && j < seen.names.size(); ++j) {
      if (seen.names[j] != nullptr) continue;
      const auto it = cache.names.find(format::RecordOffset(seen.references[j]));
      whole = it != cache.names.end();
      if (whole) seen.names[j] = &it->second;
    }
    if (whole && !seen.references.empty()) cache.runs[run_key] = std::move(seen);
  }

  // The candidates in index order; the names within a run stand in no order.
  for (const int32_t candidate : candidates) {
    position = candidate;
    const InstallIndexEntry& entry = index[static_cast<size_t>(position)];
    const uint32_t offset = format::RecordOffset(entry.reference);
    InstallRecord record;
    const auto read = std::find_if(fresh.begin(), fresh.end(),
                                   [offset](const FreshRecord& f) { return f.offset == offset; });
    if (read != fresh.end()) {
      record = *read->record;
    } else if (!ReadInstallRecord(handle, snap.layout, entry.reference, &record)) {
      continue;  // reported
    } else {
      cache.Keep(offset, record);
    }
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
