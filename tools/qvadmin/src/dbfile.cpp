/*
 * Reads a database file into a DbImage and then judges that image without going back to the file.
 * ReadDatabase takes the header, index and profile area together, then the records that entries in
 * use refer to. LockedRead does each of these reads, locking just the bytes concerned and noting
 * in image.busy the ranges that stayed locked by others. CheckDatabase turns the image into
 * findings and Figures turns it into counts, so ReadDatabase has to run first. A damaged file
 * still gives an image, whose flags and shortened lists show how far it can be trusted.
 */
#include "dbfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "qv_regis_format.h"
#include "text.h"

namespace qvadmin {
namespace {

namespace fmt = qv::format;

// Folds ASCII letters only, whatever the locale: 'd' (100) becomes 'D' (68). Bytes outside a-z
// have to match exactly.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Owns the descriptor, so every return path of ReadDatabase closes it. Copying is deleted because
// two owners would close the same number twice. A negative value is allowed, which lets the result
// of open be passed in before it is tested.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sets or releases a lock, depending on `type`, and never waits: a conflict returns false with
// errno set. The lock belongs to the open file description, so closing another descriptor of the
// same file in this process does not drop it, as it would with classic POSIX locks. F_OFD_SETLK
// requires l_pid to be 0.
bool SetReadLock(int fd, uint64_t offset, uint64_t length, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Reads `length` bytes at `offset` under a shared lock of those bytes.
// Result: bytes read, or -1 with errno set.
ssize_t LockedRead(int fd, void* buffer, uint64_t offset, size_t length, DbImage& image,
                   std::chrono::milliseconds lock_wait) {
  // To fcntl a length of 0 means everything up to the end of the file, however far it grows, so an
  // empty read must not get as far as the lock.
  if (length == 0) return 0;
  bool locked = false;
  // The pause between attempts doubles from 0.5 ms: 1, 2, 4, 8, 16, 32 ms, then stays at the 50 ms
  // cap.
  auto delay = std::chrono::microseconds(500);
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    if (SetReadLock(fd, offset, length, F_RDLCK)) {
      locked = true;
      break;
    }
    if (errno != EAGAIN && errno != EACCES) break;  // locks not supported: read as it is
    // The deadline is looked at only after a failed attempt, so a lock_wait of zero still tries
    // once. When time runs out the bytes are read without the lock, and the range is noted for
    // CheckDatabase to report.
    if (std::chrono::steady_clock::now() >= deadline) {
      image.busy.push_back("bytes " + std::to_string(offset) + "-" +
                           std::to_string(offset + length - 1));
      break;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::microseconds(50000));
  }
  size_t done = 0;
  ssize_t result = 0;
  while (done < length) {
    ssize_t n = pread(fd, static_cast<char*>(buffer) + done, length - done,
                      static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = -1;
      break;
    }
    // End of file is not an error: the count returned is simply smaller than `length`, and callers
    // compare it with what they asked for.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Unlocking is a system call that may overwrite errno, while callers build their message from
  // the errno of the failed read.
  int saved = errno;
  if (locked) SetReadLock(fd, offset, length, F_UNLCK);
  errno = saved;
  return result < 0 ? -1 : static_cast<ssize_t>(done);
}

// Ranks an entry for the index order: 0 for a free entry or one with an empty key, 1 for the
// others. Class 0 comes first in a well-ordered index, and key bytes are compared only within
// class 1.
int KeyClass(const InstallIndexEntry& e) { return EntryInUse(e) && e.key[0] != 0 ? 1 : 0; }

std::string KeyText(const InstallIndexEntry& e) {
  return "\"" + Display(FieldView(e.key, sizeof e.key)) + "\"";
}

std::string Quote(std::string_view ansi) { return "\"" + Display(ansi) + "\""; }

// Gives two results: `key` as MakeKey fills it, for comparing byte by byte, and a string for
// messages. The string is no longer than the name itself, so a short name is shown without the
// unused end of the key.
std::string ExpectedKey(const InstallRecord& r, fmt::Key& key) {
  const std::string name(Field(r.machine_name));
  fmt::MakeKey(name.c_str(), key);
  return std::string(key, std::min<size_t>(name.size(), fmt::kKeyLength));
}

}  // namespace

bool EntryInUse(const InstallIndexEntry& e) { return fmt::InUse(e); }
uint32_t EntryOffset(const InstallIndexEntry& e) { return fmt::RecordOffset(e.reference); }

// The exact spelling is tried first and wins over other spellings. Otherwise the directory is
// searched without regard to ASCII case, as files may come from systems that ignore it. If several
// spellings exist, the first regular file in readdir order is taken, and that order is not
// defined.
std::optional<std::string> FindFileInDirectory(const std::string& dir, const std::string& name) {
  std::string base = dir.empty() ? "." : dir;
  std::string exact = base + "/" + name;
  struct stat st {};
  if (stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
  DIR* d = opendir(base.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = readdir(d)) {
    std::string candidate = entry->d_name;
    if (!EqualsIgnoreCase(candidate, name)) continue;
    std::string path = base + "/" + candidate;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = path;
      break;
    }
  }
  closedir(d);
  return found;
}

// False means that the file could not be opened or read, or that its header did not settle. A file
// too short for a header, or one with an impossible index_entries, returns true with
// header_complete or layout_known false and no entries, profiles or records.
bool ReadDatabase(const std::string& path, DbImage& image, std::string& error,
                  const ProgressFn& progress, std::chrono::milliseconds lock_wait) {
  image = DbImage{};
  image.path = path;
  File file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) {
    error = "cannot read the size of " + path + ": " + std::strerror(errno);
    return false;
  }
  image.file_size = static_cast<uint64_t>(st.st_size);

  // Header, index and profile area in one locked read, so that they agree
  // with each other; the header is read first to learn the index size, and
  // again with the rest in case another workstation changed it meanwhile.
  std::vector<unsigned char> head;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Zeroed first, so that after a short read the fields beyond the end of the file are zero and
    // not leftover memory.
    ControlInfo first{};
    ssize_t n = LockedRead(file.fd(), &first, 0, sizeof first, image, lock_wait);
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    image.header_complete = n == static_cast<ssize_t>(sizeof first);
    image.header = first;
    if (!image.header_complete) return true;
    const int32_t entries = first.index_entries;
    // The count is checked before any size is computed from it. A damaged value such as -1 would
    // otherwise give a meaningless length for the allocation below.
    image.layout_known = entries >= 0 && entries <= fmt::kMaxEntries;
    if (!image.layout_known) return true;
    const uint64_t end = fmt::FileLengthFor(entries, 0);  // header, index and profile area
    // The buffer never exceeds the file, so a large index_entries in a truncated file does not
    // allocate space for areas that are not there.
    head.assign(static_cast<size_t>(std::min<uint64_t>(end, image.file_size)), 0);
    n = LockedRead(file.fd(), head.data(), 0, head.size(), image, lock_wait);
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    head.resize(static_cast<size_t>(n));
    if (head.size() >= sizeof(ControlInfo)) {
      ControlInfo again;
      std::memcpy(&again, head.data(), sizeof again);
      // Only index_entries is compared, because it alone decides how many bytes had to be read.
      // Other header fields may have changed in between; the second copy is kept, since it was
      // read together with the index and profiles.
      if (again.index_entries == entries) {
        image.header = again;
        break;
      }
    }
    // Attempts count 0, 1, 2, so the third mismatch gives up.
    if (attempt == 2) {
      error = "the header of " + path + " keeps changing while it is read";
      return false;
    }
  }

  const uint32_t n = static_cast<uint32_t>(image.header.index_entries);
  image.profile_offset = static_cast<uint32_t>(fmt::kIndexOffset + fmt::kEntrySize * n);
  // The length of a file with n entries and no records is also the offset where the first record
  // starts.
  image.record_offset = static_cast<uint32_t>(fmt::FileLengthFor(static_cast<int32_t>(n), 0));
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t at = QV_HEADER_SIZE + uint64_t{QV_INDEX_ENTRY_SIZE} * i;
    // A truncated file leaves image.index shorter than index_entries. CheckDatabase compares the
    // two before it judges install_count. The profile loop below stops in the same way.
    if (at + QV_INDEX_ENTRY_SIZE > head.size()) break;
    InstallIndexEntry e;
    // Copied out instead of cast, because a position in a byte buffer need not be aligned for the
    // structure.
    std::memcpy(&e, head.data() + at, sizeof e);
    image.index.push_back(e);
  }
  for (uint32_t i = 0; i < QV_PROFILE_SLOTS; ++i) {
    uint64_t at = image.profile_offset + uint64_t{QV_PROFILE_SIZE} * i;
    if (at + QV_PROFILE_SIZE > head.size()) break;
    ProfileRecord p;
    std::memcpy(&p, head.data() + at, sizeof p);
    image.profiles.push_back(p);
  }

  // The records that entries in use refer to, where they lie inside the file.
  std::set<uint32_t> wanted;
  for (const auto& e : image.index) {
    if (!EntryInUse(e)) continue;
    uint32_t at = EntryOffset(e);
    // The sum is made in 64 bits: an offset near 4294967295 plus the record size would wrap in 32
    // bits and seem to lie inside the file. The set reads a record shared by several entries once
    // and goes through the file in ascending order.
    if (uint64_t{at} + QV_INSTALL_SIZE <= image.file_size) wanted.insert(at);
  }
  uint64_t done = 0;
  for (uint32_t at : wanted) {
    InstallRecord r;
    ssize_t got = LockedRead(file.fd(), &r, at, sizeof r, image, lock_wait);
    if (got < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    // A record that comes back short, for instance because the file shrank meanwhile, is left out
    // of the map; its entry is then checked without it.
    if (got == static_cast<ssize_t>(sizeof r)) image.records.emplace(at, r);
    if (progress) progress(++done, wanted.size());
  }
  return true;
}

// Collects findings in file order: header, index with its records, profiles, counters, record
// area. `item` is an entry number for "index", a file offset for "records" and a slot number for
// "profiles"; -1 stands for the area as a whole. The function returns early when the header is
// incomplete or the layout unknown, because the later checks rely on offsets derived from them.
std::vector<Finding> CheckDatabase(const DbImage& img) {
  std::vector<Finding> out;
  auto problem = [&](std::string kind, std::string area, long item, std::string message) {
    out.push_back({true, std::move(kind), std::move(area), item, std::move(message)});
  };
  auto warning = [&](std::string kind, std::string area, long item, std::string message) {
    out.push_back({false, std::move(kind), std::move(area), item, std::move(message)});
  };
  const ControlInfo& h = img.header;

  // These come before the first early return, so even a report that stops at the header says that
  // it may have seen a change in progress.
  for (const auto& range : img.busy) {
    warning("busy", "file", -1,
            range + " stayed locked by another user and were read without the lock; "
                    "a change in progress may show as damage");
  }

  // ---- header ----
  if (!img.header_complete) {
    problem("short-file", "file", -1,
            "the file is " + std::to_string(img.file_size) + " bytes long, shorter than the " +
                std::to_string(QV_HEADER_SIZE) + "-byte header");
    return out;
  }
  auto mark = [&](const char* name, const uint8_t* actual, const uint8_t* expected, size_t size) {
    if (std::memcmp(actual, expected, size) != 0) {
      problem("mark", "header", -1,
              std::string(name) + " is " + HexBytes(actual, size) + ", expected " +
                  HexBytes(expected, size));
    }
  };
  mark("mark_0", h.mark_0, fmt::kMark0, sizeof fmt::kMark0);
  mark("mark_8", h.mark_8, fmt::kMark8, sizeof fmt::kMark8);
  mark("mark_40", h.mark_40, fmt::kMark40, sizeof fmt::kMark40);
  mark("mark_48", h.mark_48, fmt::kMark48, sizeof fmt::kMark48);
  mark("mark_60", h.mark_60, fmt::kMark60, sizeof fmt::kMark60);
  if (h.header_size != QV_HEADER_SIZE) {
    problem("header-size", "header", -1,
            "header_size is " + std::to_string(h.header_size) + ", expected 64");
  }
  const uint8_t zero[16] = {};
  if (std::memcmp(h.zero_13, zero, sizeof h.zero_13) != 0 ||
      std::memcmp(h.reserved, zero, sizeof h.reserved) != 0) {
    warning("header-reserved", "header", -1, "bytes 13 to 35 of the header, always written as zero, are not zero");
  }
  if (!img.layout_known) {
    problem("index-entries", "header", -1,
            "index_entries is " + std::to_string(h.index_entries) + ", outside 0 to " +
                std::to_string(QV_MAX_INDEX_ENTRIES) + ": the areas of the file cannot be located");
    return out;
  }
  const uint32_t n = static_cast<uint32_t>(h.index_entries);
  // There is no return here: with zero entries the offsets are still known, so the profiles and
  // the record area are checked as usual.
  if (n == 0) {
    problem("index-entries", "header", -1,
            img.file_size == QV_HEADER_SIZE
                ? "the file holds only its header (a creation that stopped before the index was written)"
                : "index_entries is 0: the index cannot be read, no installation can be registered");
  }
  const uint64_t needed = uint64_t{img.record_offset};
  if (img.file_size < needed) {
    problem("short-file", "file", -1,
            "the file is " + std::to_string(img.file_size) + " bytes long; its index of " +
                std::to_string(n) + " entries and the profile area need " + std::to_string(needed));
  }

  // ---- index ----
  uint32_t in_use = 0;
  std::map<uint32_t, long> first_user;       // record offset -> first entry referring to it
  std::map<std::string, long> first_machine;  // machine name -> first entry
  for (size_t i = 0; i < img.index.size(); ++i) {
    const InstallIndexEntry& e = img.index[i];
    const long item = static_cast<long>(i);
    if (i > 0) {
      const InstallIndexEntry& prev = img.index[i - 1];
      int a = KeyClass(prev), b = KeyClass(e);
      // Each entry is compared with its direct predecessor only. Classes 0, 0, 1, 1 are in order;
      // in 0, 1, 0 the third entry is reported. Equal keys pass, since different machine names can
      // share the same leading characters.
      if (a > b || (a == 1 && b == 1 && fmt::CompareKeyBytes(prev.key, e.key) > 0)) {
        problem("index-order", "index", item,
                "entry " + std::to_string(i) + " (" + (EntryInUse(e) ? KeyText(e) : "free") +
                    ") is out of index order after entry " + std::to_string(i - 1) + " (" +
                    (EntryInUse(prev) ? KeyText(prev) : "free") +
                    "): lookups by name may miss installations");
      }
    }
    if (!EntryInUse(e)) {
      InstallIndexEntry clear{};
      if (std::memcmp(&e, &clear, sizeof e) != 0) {
        problem("free-entry", "index", item,
                "entry " + std::to_string(i) + " is free but not cleared (key " + KeyText(e) +
                    ", reference " + Hex(e.reference, 8) + "): its in-use mark may have been damaged");
      }
      // A free entry has no record to follow, and skipping it here keeps it out of in_use, which
      // is later compared with install_count.
      continue;
    }
    ++in_use;
    const uint32_t at = EntryOffset(e);
    const std::string where = "entry " + std::to_string(i) + " (" + KeyText(e) + ") refers to offset " +
                              std::to_string(at);
    // The last of the 6 bytes has to be NUL, which leaves at most five characters for the key.
    if (e.key[5] != 0) {
      problem("key", "index", item, "the key of entry " + std::to_string(i) + " is not terminated within its 6 bytes");
    }
    // The order of these tests matters: the subtraction in the last one is unsigned and would wrap
    // for an offset before the record area. An offset of record_offset + 1 gets that far and
    // leaves a remainder of 1.
    if (at < img.record_offset) {
      problem("reference", "index", item,
              where + ", before the record area (which starts at " + std::to_string(img.record_offset) + ")");
    } else if (uint64_t{at} + QV_INSTALL_SIZE > img.file_size) {
      problem("reference", "index", item,
              where + (at >= img.file_size ? ", beyond the end of the file (" : ", whose record the end of the file cuts short (") +
                  std::to_string(img.file_size) + " bytes)");
    } else if ((at - img.record_offset) % QV_INSTALL_SIZE != 0) {
      problem("reference", "index", item, where + ", which is not the start of a record");
    }
    // emplace keeps the first entry for an offset, so `it` names the earlier user. Bad offsets are
    // entered too: two entries with the same wrong reference are reported for it and as sharing.
    // Skipping the second entry means that a record's contents are reported once.
    auto [it, fresh] = first_user.emplace(at, item);
    if (!fresh) {
      problem("shared-record", "index", item,
              "entries " + std::to_string(it->second) + " and " + std::to_string(i) +
                  " share the record at offset " + std::to_string(at));
      continue;
    }
    auto rec = img.records.find(at);
    // ReadDatabase also loads bytes from offsets before the record area. They belong to the
    // header, index or profiles, so they are not judged as a record.
    if (rec == img.records.end() || at < img.record_offset) continue;
    const InstallRecord& r = rec->second;
    fmt::Key key;
    std::string expected = ExpectedKey(r, key);
    // All bytes of the key are compared, so a difference after the terminating NUL counts as well,
    // even when both keys look alike in the message.
    if (std::memcmp(key, e.key, sizeof key) != 0) {
      problem("key", "index", item,
              "the key of entry " + std::to_string(i) + " is " + KeyText(e) + ", but its record's machine_name " +
                  Quote(Field(r.machine_name)) + " gives " + Quote(expected));
    }
    struct Text {
      const char* name;
      const char* field;
      size_t size;
    };
    // A text field added to InstallRecord needs a row here, or a missing NUL in it goes unnoticed.
    for (const Text& t : {Text{"machine_name", r.machine_name, sizeof r.machine_name},
                          Text{"remarks", r.remarks, sizeof r.remarks},
                          Text{"profile_name", r.profile_name, sizeof r.profile_name},
                          Text{"subdir_name", r.subdir_name, sizeof r.subdir_name},
                          Text{"options.path", r.options.path, sizeof r.options.path},
                          Text{"options.text_94", r.options.text_94, sizeof r.options.text_94}}) {
      if (!FieldTerminated(t.field, t.size)) {
        problem("text", "records", static_cast<long>(at),
                "the record at offset " + std::to_string(at) + " (" + Quote(Field(r.machine_name)) + "): " +
                    t.name + " has no NUL within its " + std::to_string(t.size) + " bytes");
      }
    }
    std::string machine(Field(r.machine_name));
    // Empty names stay out of first_machine; otherwise several nameless installations would also
    // be reported as duplicates of one another.
    if (machine.empty()) {
      warning("empty-name", "records", static_cast<long>(at),
              "the installation at offset " + std::to_string(at) +
                  " has an empty machine name: it cannot be found or removed by name");
    } else {
      auto [m, unique] = first_machine.emplace(machine, item);
      if (!unique) {
        problem("duplicate-machine", "index", item,
                "entries " + std::to_string(m->second) + " and " + std::to_string(i) + " both hold machine " +
                    Quote(machine) + ": only one of them can be found by name");
      }
    }
  }

  // ---- profiles ----
  uint32_t profiles_in_use = 0;
  std::map<std::string, size_t> first_profile;
  bool have_default = false;
  for (size_t s = 0; s < img.profiles.size(); ++s) {
    const ProfileRecord& p = img.profiles[s];
    // An empty first byte of the name marks a free slot, whatever the rest of it holds. Figures
    // uses the same test.
    if (p.name[0] == 0) continue;
    ++profiles_in_use;
    const std::string label = "profile slot " + std::to_string(s) + " (" + Quote(Field(p.name)) + ")";
    struct Text {
      const char* name;
      const char* field;
      size_t size;
    };
    for (const Text& t : {Text{"name", p.name, sizeof p.name},
                          Text{"description", p.description, sizeof p.description},
                          Text{"options.path", p.options.path, sizeof p.options.path},
                          Text{"options.text_94", p.options.text_94, sizeof p.options.text_94}}) {
      if (!FieldTerminated(t.field, t.size)) {
        problem("text", "profiles", static_cast<long>(s),
                label + ": " + t.name + " has no NUL within its " + std::to_string(t.size) + " bytes");
      }
    }
    std::string name(Field(p.name));
    if (name == QV_DEFAULT_PROFILE) have_default = true;
    // The first slot with a name stays in the map. The map also serves below to look up the
    // profiles that installations follow.
    auto [it, unique] = first_profile.emplace(name, s);
    if (!unique) {
      problem("duplicate-profile", "profiles", static_cast<long>(s),
              "profile slots " + std::to_string(it->second) + " and " + std::to_string(s) + " both hold profile " +
                  Quote(name) + ": only the first can be found by name");
    }
  }
  // In a truncated file some slots were never read. Without this guard, profiles that were merely
  // cut off would be reported as missing, and profile_count as wrong.
  const bool profiles_complete = img.profiles.size() == QV_PROFILE_SLOTS;
  if (profiles_complete && !have_default) {
    warning("no-default", "profiles", -1,
            "there is no profile \"Default\": new installations start with all options zero");
  }
  if (profiles_complete) {
    for (const auto& [at, r] : img.records) {
      std::string follows(Field(r.profile_name));
      if (!follows.empty() && !first_profile.count(follows)) {
        warning("missing-profile", "records", static_cast<long>(at),
                "installation " + Quote(Field(r.machine_name)) + " follows profile " + Quote(follows) +
                    ", which does not exist: its own options apply");
      }
    }
  }

  // ---- counters ----
  if (img.index.size() == n && h.install_count != static_cast<int32_t>(in_use)) {
    // Nothing relies on the counters; the library sets each from its area
    // at the next change of its kind, after a failure or a crash left it off.
    warning("install-count", "header", -1,
            "install_count is " + std::to_string(h.install_count) + ", but " + std::to_string(in_use) +
                " index entries are in use (the next registration or removal sets it right)");
  }
  if (profiles_complete && h.profile_count != static_cast<int32_t>(profiles_in_use)) {
    warning("profile-count", "header", -1,
            "profile_count is " + std::to_string(h.profile_count) + ", but " + std::to_string(profiles_in_use) +
                " profile slots are in use (the next profile added or deleted sets it right)");
  }

  // ---- record area ----
  if (img.file_size > img.record_offset && (img.file_size - img.record_offset) % QV_INSTALL_SIZE != 0) {
    warning("record-area", "records", -1,
            "the record area ends with " + std::to_string((img.file_size - img.record_offset) % QV_INSTALL_SIZE) +
                " bytes that are not a whole record");
  }
  return out;
}

// Counts without judging, so it gives figures for damaged files too; areas that could not be read
// simply count as zero.
DbFigures Figures(const DbImage& img) {
  DbFigures f;
  std::set<uint32_t> referenced;
  for (const auto& e : img.index) {
    if (!EntryInUse(e)) {
      ++f.entries_free;
      continue;
    }
    ++f.entries_in_use;
    uint32_t at = EntryOffset(e);
    // Only offsets that are the start of a whole record inside the file count as referenced.
    // Others match no slot and would make the number of unreferenced records too small.
    if (at >= img.record_offset && uint64_t{at} + QV_INSTALL_SIZE <= img.file_size &&
        (at - img.record_offset) % QV_INSTALL_SIZE == 0) {
      referenced.insert(at);
    }
  }
  for (const auto& p : img.profiles) {
    if (p.name[0] != 0) ++f.profiles_in_use;
  }
  // Without a known layout record_offset has no meaning, so the record figures are left as they
  // are.
  if (img.layout_known && img.file_size > img.record_offset) {
    f.record_area_bytes = img.file_size - img.record_offset;
    f.record_slots = f.record_area_bytes / QV_INSTALL_SIZE;
    f.trailing_bytes = f.record_area_bytes % QV_INSTALL_SIZE;
  }
  f.referenced_records = referenced.size();
  // With 5 whole slots and 4 entries in use, two of which share a record, the set holds 3 offsets
  // and 2 records are unreferenced. The minimum keeps the unsigned subtraction from wrapping below
  // zero.
  f.unreferenced_records = f.record_slots - std::min<uint64_t>(f.record_slots, referenced.size());
  return f;
}

}  // namespace qvadmin
