/*
 * Finds out which parts of the database file are locked at this moment and by whom. ProbeLocks
 * builds a list of byte ranges from an image read earlier, asks the kernel about each one without
 * taking a lock, and on the first hit walks /proc once to learn which processes hold locks on that
 * inode. The ranges are then matched against that list, and HoldersText turns the matched holders
 * into words. Answers are snapshots: a lock may come or go between the probe and the walk.
 */
#include "locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qv_regis_format.h"
#include "text.h"

namespace qvadmin {
namespace {

namespace fmt = qv::format;

// One lock line of a process's open file ("lock:\t1: OFDLCK ADVISORY  WRITE
// -1 fe:00:1234 64 113"): inode and inclusive range.
struct LockLine {
  uint64_t inode = 0;
  uint64_t start = 0, end = 0;  // end inclusive; UINT64_MAX for EOF
  bool exclusive = false;
};

// Expects the text after "lock:", so the first word is the "1:" counter. In the sample above,
// "fe:00:1234" gives inode 1234, the decimal part after the last colon, and "64 113" gives start
// 64 and end 113. False when a word is missing or the device has no colon.
bool ParseLockLine(const std::string& text, LockLine& out) {
  std::istringstream in(text);
  std::string id, kind, mode, type, pid, device, start, end;
  if (!(in >> id >> kind >> mode >> type >> pid >> device >> start >> end)) return false;
  const size_t colon = device.rfind(':');
  if (colon == std::string::npos) return false;
  char* stop = nullptr;
  out.inode = std::strtoull(device.c_str() + colon + 1, &stop, 10);
  out.start = std::strtoull(start.c_str(), &stop, 10);
  out.end = end == "EOF" ? UINT64_MAX : std::strtoull(end.c_str(), &stop, 10);
  out.exclusive = type == "WRITE";
  return true;
}

std::string CommandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every process's locks on the inode, from /proc/PID/fdinfo (Linux): each
// open file lists the locks that it holds.
std::vector<std::pair<Holder, LockLine>> LocksOnInode(uint64_t inode) {
  std::vector<std::pair<Holder, LockLine>> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = getpid();
  while (dirent* p = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    // Entries such as "self" or "meminfo" are no plain number, so end stops on a character other
    // than the terminator. Our own process is left out as well.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fdinfo = std::string("/proc/") + p->d_name + "/fdinfo";
    DIR* fds = opendir(fdinfo.c_str());
    // A process may have ended since readdir, or belong to a user whose descriptors we may not
    // list; its locks are then missing from the result.
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      std::ifstream in(fdinfo + "/" + f->d_name);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("lock:", 0) != 0) continue;
        LockLine l;
        if (ParseLockLine(line.substr(5), l) && l.inode == inode) {
          out.push_back({Holder{static_cast<pid_t>(pid), {}, l.exclusive}, l});
        }
      }
    }
    closedir(fds);
  }
  closedir(proc);
  // Names are looked up only for processes that turned out to hold a lock, not for every process
  // on the system.
  for (auto& [holder, line] : out) holder.command = CommandOf(holder.pid);
  return out;
}

struct Region {
  std::string area, label;
  uint64_t start, length;
};

// The length must be at least 1, since the last byte is included: start 64 and length 50 give
// "bytes 64-113".
std::string Bytes(uint64_t start, uint64_t length) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1);
}

}  // namespace

std::string HoldersText(const std::vector<Holder>& holders) {
  std::string out;
  for (const Holder& h : holders) {
    if (!out.empty()) out += ", ";
    out += std::to_string(h.pid);
    if (!h.command.empty()) out += " (" + h.command + ")";
  }
  if (out.empty()) return out;
  return (holders.size() == 1 ? "process " : "processes ") + out;
}

std::vector<RegionLock> ProbeLocks(const std::string& file, const DbImage& image) {
  std::vector<RegionLock> found;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  struct stat st {};
  fstat(fd, &st);

  std::vector<Region> regions;
  regions.push_back({"header", "the header (" + Bytes(0, fmt::kHeaderSize) + ")", 0, fmt::kHeaderSize});
  if (image.layout_known && image.header.index_entries > 0) {
    // layout_known bounds index_entries, so the cast cannot meet a negative count; the widening
    // keeps the product in 64 bits.
    const uint64_t length = uint64_t{fmt::kEntrySize} * static_cast<uint32_t>(image.header.index_entries);
    regions.push_back({"index", "the index (" + Bytes(fmt::kIndexOffset, length) + ")", fmt::kIndexOffset, length});
  }
  for (size_t s = 0; s < image.profiles.size(); ++s) {
    if (!fmt::SlotInUse(image.profiles[s])) continue;
    const uint64_t at = image.profile_offset + uint64_t{fmt::kSlotSize} * s;
    regions.push_back({"profile", "profile \"" + Display(Field(image.profiles[s].name)) + "\" (slot " +
                                      std::to_string(s) + ", " + Bytes(at, fmt::kSlotSize) + ")",
                       at, fmt::kSlotSize});
  }
  for (const auto& [at, record] : image.records) {
    regions.push_back({"record", "installation \"" + Display(Field(record.machine_name)) + "\" (" +
                                     Bytes(at, fmt::kRecordSize) + ")",
                       at, fmt::kRecordSize});
  }
  regions.push_back({"open", "the open mark (byte " + std::to_string(kOpenMarkOffset) + ")", kOpenMarkOffset, 1});

  std::vector<std::pair<Holder, LockLine>> owners;
  bool owners_read = false;
  for (const Region& r : regions) {
    struct flock probe {};
    // A write lock conflicts with shared and exclusive locks alike, so this one probe finds both.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(r.start);
    probe.l_len = static_cast<off_t>(r.length);
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) continue;
    RegionLock lock{r.area, r.label, r.start, r.length, probe.l_type == F_WRLCK, {}};
    if (!owners_read) {
      owners = LocksOnInode(static_cast<uint64_t>(st.st_ino));
      owners_read = true;
    }
    for (const auto& [holder, line] : owners) {
      const uint64_t last = r.start + r.length - 1;
      // Both ends are inclusive: a lock on 0-63 does not touch a region at 64-113, while one on
      // 113-200 does.
      if (line.start <= last && line.end >= r.start) {
        bool seen = false;
        for (const Holder& h : lock.holders) seen = seen || h.pid == holder.pid;
        if (!seen) lock.holders.push_back(holder);
      }
    }
    found.push_back(std::move(lock));
  }
  close(fd);
  return found;
}

}  // namespace qvadmin
