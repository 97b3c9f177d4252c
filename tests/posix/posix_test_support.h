// Helpers of the integration tests on the POSIX platform: a fresh temporary
// directory, environment variables set for one test, host files, and child
// processes that the test steps through.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// A directory of its own for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") +
                        "/qv_posix.XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    if (!path_.empty()) {
      nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
           16, FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline bool PutHostFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

inline std::optional<std::string> HostFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The names in a host directory, sorted.
inline std::vector<std::string> HostNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A child process that runs `body` and exits with its result.  The test and
// the child step each other through one-byte messages; a message of 0 means
// the other side has gone.
class Child {
 public:
  struct Channel {
    int in = -1;
    int out = -1;
    void Send(char c) const {
      if (write(out, &c, 1) != 1) {
      }
    }
    char Receive() const {
      char c = 0;
      return read(in, &c, 1) == 1 ? c : 0;
    }
  };

  template <typename Body>
  explicit Child(Body body) {
    signal(SIGPIPE, SIG_IGN);  // a child that has gone makes Send fail, not the test
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      const Channel channel{down[0], up[1]};
      _exit(body(channel));
    }
    close(down[0]);
    close(up[1]);
    channel_ = Channel{up[0], down[1]};
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      Close();
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (channel_.in >= 0) close(channel_.in);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void Send(char c) const { channel_.Send(c); }
  char Receive() const { return channel_.Receive(); }
  // Ends the test's side of the channel: the child reads 0.
  void Close() {
    if (channel_.out >= 0) close(channel_.out);
    channel_.out = -1;
  }
  // The child's exit code (-1 when it did not exit normally).
  int Wait() {
    Close();
    int status = 0;
    waited_ = true;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  Channel channel_;
};

}  // namespace qv::test
