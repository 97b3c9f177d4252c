/*
 * Drives the qvadmin binary for the tests and gives each test a scratch database directory.
 * Arguments and environment are turned into null-terminated pointer arrays, the child runs on
 * pipes or a pseudo-terminal, and its output is collected before its exit status is reaped. The
 * fixture's helpers go through the pipe variant with the test's directory put in front. Its lock
 * helpers hold byte ranges of the database file from the test process while a child runs.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qvadmin::test {
namespace {

// The filter applies only to inherited entries, so a test can still pass its own QV_DB_DIR through
// `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("QV_DB_DIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  for (const auto& e : extra) env.push_back(e);
  return env;
}

// The pointers refer into `strings`, which must stay alive and unchanged until the child has
// started. The final null ends the array for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Outcome Qvadmin(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Outcome run;
  int out[2], err[2];
  // Duplicating onto 1 and 2 clears close-on-exec there, so the child keeps those two and loses
  // the original pipe ends.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv{QVADMIN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = ChildEnvironment(env);
  auto argp = Pointers(argv);
  auto envp = Pointers(envs);
  pid_t pid;
  int spawned = posix_spawn(&pid, QVADMIN_PATH, &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the pipe never reports end of file and the loop below
  // would not finish.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return run;
  }
  // Both pipes are drained together: reading one to its end first could deadlock with a child
  // blocked on the other, full one.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gets the shell's code, for example 128 + 9 = 137 for SIGKILL.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

Outcome QvadminOnTerminal(const std::vector<std::string>& args, const std::string& prompt,
                          const std::string& answer, const std::function<void()>& on_prompt) {
  Outcome run;
  std::vector<std::string> argv{QVADMIN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = ChildEnvironment({});
  auto argp = Pointers(argv);
  auto envp = Pointers(envs);
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    execve(QVADMIN_PATH, argp.data(), envp.data());
    _exit(127);
  }
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) break;
    // The short timeout brings a silent child back to the deadline check every 100 ms.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    run.out.append(buf, static_cast<size_t>(n));
    // Searches everything received so far, so a prompt split across two reads is still found.
    if (!answered && run.out.find(prompt) != std::string::npos) {
      answered = true;
      if (on_prompt) on_prompt();
      if (write(master, answer.data(), answer.size()) < 0) break;
    }
  }
  // Hangs up the terminal: a child still running after the deadline gets SIGHUP and, if that kills
  // it, yields 128 + 1 = 129.
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file and an empty one both give an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool ExistsAnyCase(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) found = true;
  }
  closedir(d);
  return found;
}

void QvadminTest::SetUp() {
  char templ[] = "/tmp/qvadm.XXXXXX";
  // On failure SetUp returns here with `dir` still empty, which TearDown checks before deleting.
  ASSERT_NE(mkdtemp(templ), nullptr);
  dir = templ;
  // The library's Windows directory, so that nothing outside the test's
  // directory is read or written.
  mkdir((dir + "/windows").c_str(), 0777);
  setenv("QV_WINDIR", (dir + "/windows").c_str(), 1);
}

void QvadminTest::TearDown() {
  if (!dir.empty()) {
    // Depth-first order empties each directory before removing it, and symbolic links are removed,
    // not followed.
    nftw(dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
}

Outcome QvadminTest::Db(std::vector<std::string> args) const {
  args.insert(args.begin(), {"--db", dir});
  return Qvadmin(args);
}

nlohmann::json QvadminTest::Json(std::vector<std::string> args) const {
  args.insert(args.begin(), "--json");
  Outcome r = Db(args);
  EXPECT_EQ(r.code, 0) << r.err;
  // With exceptions off, bad JSON comes back as a discarded value, reported below with the output.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

void QvadminTest::Ok(std::vector<std::string> args) const {
  Outcome r = Db(args);
  ASSERT_EQ(r.code, 0) << "stdout:\n" << r.out << "stderr:\n" << r.err;
}

int QvadminTest::HoldSlot(size_t slot) const {
  const int fd = open(file().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // Slots follow the index, so the offset depends on the entry count in the file's header: with
  // 100 entries, slot 2 starts at kIndexOffset + 100 * kEntrySize + 2 * kSlotSize.
  lock.l_start = static_cast<off_t>(SlotAt(bytes(), slot));
  lock.l_len = QV_PROFILE_SIZE;
  // The lock belongs to this open description, so it survives other descriptors of the file being
  // closed in this process. A conflicting lock fails at once instead of waiting.
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int QvadminTest::HoldRange(uint64_t offset, uint64_t length, bool exclusive) const {
  const int fd = open(file().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closing the description drops its locks.
void QvadminTest::ReleaseSlot(int fd) {
  // Accepts the -1 of a failed hold.
  if (fd >= 0) close(fd);
}

}  // namespace qvadmin::test
