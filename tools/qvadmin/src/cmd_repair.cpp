// repair (check --repair): a new database from what can still be read of
// the old one, which stays as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include "commands.h"
#include "dbfile.h"
#include "records.h"
#include "repair.h"
#include "session.h"
#include "text.h"

namespace qvadmin {

using nlohmann::json;

namespace {

// The limit is 2 GiB, 2147483648 bytes. ReadWhole refuses only sizes above it, so a file of
// exactly that length is still read.
constexpr uint64_t kMaxDatabaseFile = uint64_t{1} << 31;

std::string ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxDatabaseFile) {
    close(fd);
    Fail(path + " is larger than a database can be");
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  // pread may return fewer bytes than asked for, so the loop goes on from `done`. EINTR repeats
  // the same read; end of file ends the loop.
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // When fewer bytes arrived than fstat announced, the rest of the string is still the NUL filler.
  // Cutting it off keeps Repair from taking filler for file contents.
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::string NewName(const std::string& dir, const std::string& stem) {
  const std::string base = dir + "/" + stem + "-" + Timestamp();
  std::string name = base + ".IDB";
  struct stat st {};
  // lstat does not follow links, so even a symbolic link that points nowhere counts as a taken
  // name. The result is only a proposal: WriteNewFile decides when it creates the file.
  for (int n = 2; lstat(name.c_str(), &st) == 0; ++n) name = base + "-" + std::to_string(n) + ".IDB";
  return name;
}

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

void WriteNewFile(const std::string& path, const std::string& bytes, const struct stat* like) {
  // O_EXCL makes the test for an existing file and the creation one step. A file that appears
  // after NewName has chosen the name is therefore refused, not overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    Fail(errno == EEXIST ? path + " exists already; it is never written over"
                         : "cannot create " + path + ": " + std::strerror(errno));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink can change errno, so the reason is kept first. Removing the partial file
      // keeps it from being mistaken for a whole database.
      const int saved = errno;
      close(fd);
      unlink(path.c_str());
      Fail("cannot write " + path + ": " + std::strerror(saved));
    }
    done += static_cast<size_t>(n);
  }
  if (like) {
    // The rights of the file it stands for, where this process may set them.
    fchmod(fd, like->st_mode & 07777);
    // Changing the owner usually needs privileges that changing the group may not. When both
    // together are refused, the group is tried alone; a uid of -1 leaves the owner as it is, and a
    // second refusal is accepted.
    if (fchown(fd, like->st_uid, like->st_gid) != 0) {
      (void)!fchown(fd, static_cast<uid_t>(-1), like->st_gid);
    }
  }
  const bool synced = fsync(fd) == 0;
  close(fd);
  if (!synced) Fail("cannot write " + path + " to the disk: " + std::strerror(errno));
}

int CmdRepair(const Global& g, const std::optional<std::string>& output) {
  const std::string dir = CheckDbDirectory(RequireDbArgument(g));
  auto file = FindFileInDirectory(dir, QV_DB_FILE_NAME);
  if (!file) Fail("there is no database in " + dir + " (no " QV_DB_FILE_NAME ")");
  const std::string old_bytes = ReadWhole(*file);
  const RepairResult r = Repair(old_bytes);
  // The losses explain why nothing is usable, so they are printed before Fail throws. No new file
  // has been created at this point.
  if (!r.usable) {
    for (const auto& l : r.lost) PrintError(l);
    Fail("nothing to repair " + *file + " from");
  }
  const std::string target = output.value_or(NewName(dir, "QV_NWLIC-repaired"));
  struct stat st {};
  // If stat fails, the new file keeps the process's owner and the mode 0644 as reduced by the
  // umask.
  const bool have_stat = stat(file->c_str(), &st) == 0;
  WriteNewFile(target, r.bytes, have_stat ? &st : nullptr);

  // The new file, checked as check checks.
  DbImage image;
  std::string error;
  // The check reads the file back from its path instead of using r.bytes, so it covers what was
  // really written.
  if (!ReadDatabase(target, image, error)) Fail(error);
  size_t problems = 0;
  // Warnings are not counted: a file with warnings alone is still reported as sound.
  for (const auto& f : CheckDatabase(image)) problems += f.problem ? 1 : 0;

  if (g.json) {
    PrintJson(json{{"file", *file},
                   {"repaired", target},
                   {"index_entries", r.index_entries},
                   {"installations", r.installations},
                   {"profiles", r.profiles},
                   {"recovered", r.recovered},
                   {"lost", r.lost},
                   {"unreferenced_records", r.unreferenced},
                   {"sound", problems == 0}});
  } else {
    std::cout << "Repaired " << *file << " into " << target << " (the old file is left as it is):\n";
    std::cout << "  " << r.installations.size() << " installations and " << r.profiles.size()
              << " profiles recovered, index of " << r.index_entries << " entries.\n";
    for (const auto& line : r.recovered) std::cout << "  recovered: " << line << "\n";
    for (const auto& line : r.lost) std::cout << "  LOST: " << line << "\n";
    if (r.unreferenced) {
      std::cout << "  " << r.unreferenced
                << " records of removed installations (no index entry names them) were not copied.\n";
    }
    std::cout << (problems ? "The repaired file still has problems: run qvadmin check on it.\n"
                           : "The repaired file passes check.\n");
    std::cout << "To use it: qvadmin --db " << dir << " restore " << target << "\n";
  }
  // The report is printed before this throws, so the user still sees what was recovered and where
  // the file is.
  if (problems) Fail("the repaired file " + target + " does not pass check");
  // A sound file can still lack data. One line in r.lost is enough for kExitFailed, so scripts
  // notice the loss.
  return r.lost.empty() ? kExitOk : kExitFailed;
}

}  // namespace qvadmin
