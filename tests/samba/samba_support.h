// The fixtures of the Samba tests: a private smbd on a loopback port serving
// one share of a temporary directory, and "the other workstation", an SMB 3
// client driven line by line.
//
// smbd runs as the user who runs the tests (root in CI, an ordinary user
// elsewhere), with every directory and file it uses under the test's own
// directory; it is stopped through its process group, whose id is its pid.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

inline constexpr const char* kSmbd = "/usr/sbin/smbd";
inline constexpr const char* kPdbedit = "/usr/bin/pdbedit";
inline constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with python3-impacket

inline uint64_t NowMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

inline void SleepMillis(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Runs `argv` to its end with `input` on its standard input and its output
// appended to `log`; gives the exit code, or -1.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::string& log) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  signal(SIGPIPE, SIG_IGN);
  if (write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The share section of the operating notes (the first block that starts with
// "[qvdata]"), with its path replaced by `directory`.  The fixture serves
// exactly what the notes recommend.
inline std::string DocumentedShareSection(const std::string& notes, const std::string& directory) {
  std::istringstream in(ReadText(notes));
  std::string line, section;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.rfind("[qvdata]", 0) == 0;
      if (inside) section += line + "\n";
      continue;
    }
    if (line.rfind("```", 0) == 0) break;
    const auto key = line.find_first_not_of(" \t");
    if (key != std::string::npos && line.compare(key, 4, "path") == 0) {
      line = line.substr(0, key) + "path = " + directory;
    }
    section += line + "\n";
  }
  return section;
}

// `section` with the setting `key` given `value` (replaced where the section
// sets it, added otherwise); an empty value removes the setting.
inline std::string WithSetting(const std::string& section, const std::string& key,
                               const std::string& value) {
  std::istringstream in(section);
  std::string line, out;
  bool done = false;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    const auto eq = line.find('=');
    if (start != std::string::npos && eq != std::string::npos && line[start] != '[') {
      std::string name = line.substr(start, eq - start);
      name.erase(name.find_last_not_of(" \t") + 1);
      if (name == key) {
        if (!value.empty()) out += "   " + key + " = " + value + "\n";
        done = true;
        continue;
      }
    }
    out += line + "\n";
  }
  if (!done && !value.empty()) out += "   " + key + " = " + value + "\n";
  return out;
}

// A private smbd serving `share_section` on 127.0.0.1.
class SambaServer {
 public:
  static constexpr const char* kPassword = "qv-test-1";

  SambaServer() = default;
  ~SambaServer() { Stop(); }
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  // Why smbd cannot run here at all, or "" when it can be tried.
  static std::string Unavailable() {
    if (access(kSmbd, X_OK) != 0) return "smbd is not installed (Debian package samba)";
    if (access(kPdbedit, X_OK) != 0) return "pdbedit is not installed (Debian package samba)";
    if (access(kPython, X_OK) != 0) return "python3 is not installed";
    const std::string probe = std::string(kPython) + " -c 'import impacket' 2>/dev/null";
    if (system(probe.c_str()) != 0) return "impacket is not installed (python3-impacket)";
    return "";
  }

  // Starts smbd in `work` (a fresh directory) with `share_section`.  On
  // failure gives false and says why in `why`.
  bool Start(const std::string& work, const std::string& share_section, std::string* why) {
    work_ = work;
    const passwd* pw = getpwuid(geteuid());
    if (pw == nullptr) return Fail(why, "the user running the tests has no name");
    user_ = pw->pw_name;
    for (const char* sub : {"/private", "/lock", "/state", "/cache", "/pid", "/log", "/rpc"}) {
      mkdir((work + sub).c_str(), 0700);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      if (port_ <= 0) return Fail(why, "no free loopback port");
      WriteConfig(share_section);
      if (attempt == 0 && RunProgram({kPdbedit, "-s", config(), "-a", "-u", user_, "-t"},
                                     std::string(kPassword) + "\n" + kPassword + "\n",
                                     work + "/log/pdbedit") != 0) {
        return Fail(why, "pdbedit could not add the user " + user_ + ": " +
                             ReadText(work + "/log/pdbedit"));
      }
      if (Launch()) return true;
      Stop();
    }
    return Fail(why, "smbd did not start listening: " + ReadText(work + "/log/smbd.out"));
  }

  // Stops smbd and every process it started (its process group).
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    const uint64_t until = NowMillis() + 10'000;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowMillis() > until) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      SleepMillis(20);
    }
    kill(-pid_, SIGKILL);  // helpers that outlived their parent
    pid_ = -1;
  }

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  std::string config() const { return work_ + "/smb.conf"; }
  std::string log() const { return ReadText(work_ + "/log/smbd.out"); }

 private:
  static bool Fail(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  }

  static int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(s);
    return port;
  }

  // Whether `pid` itself listens on 127.0.0.1:`port` (and not some other
  // server that had the port first): the listening socket's inode, from
  // /proc/net/tcp, among the process's descriptors.
  static bool Listening(pid_t pid, int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string inode;
    std::getline(tcp, line);  // the column names
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
      fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (address == local && state == "0A") break;
      inode.clear();
    }
    if (inode.empty()) return false;
    const std::string want = "socket:[" + inode + "]";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string link = fds + "/" + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && want == target) found = true;
    }
    closedir(d);
    return found;
  }

  void WriteConfig(const std::string& share_section) const {
    const std::string& w = work_;
    std::ofstream out(config());
    out << "[global]\n";
    out << "   server role = standalone server\n";
    out << "   smb ports = " << port_ << "\n";
    out << "   interfaces = 127.0.0.1\n";
    out << "   bind interfaces only = yes\n";
    out << "   disable netbios = yes\n";
    out << "   server min protocol = SMB2_10\n";
    out << "   private dir = " << w << "/private\n";
    out << "   lock directory = " << w << "/lock\n";
    out << "   state directory = " << w << "/state\n";
    out << "   cache directory = " << w << "/cache\n";
    out << "   pid directory = " << w << "/pid\n";
    out << "   ncalrpc dir = " << w << "/rpc\n";
    out << "   passdb backend = tdbsam:" << w << "/private/passdb.tdb\n";
    out << "   log file = " << w << "/log/smbd.log\n";
    out << "   log level = 1\n";
    out << "   load printers = no\n";
    out << "   printing = bsd\n";
    out << "   printcap name = /dev/null\n";
    out << "   disable spoolss = yes\n\n";
    out << share_section;
  }

  bool Launch() {
    const std::string out = work_ + "/log/smbd.out";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      const std::string conf = config();
      execl(kSmbd, kSmbd, "--foreground", "--no-process-group", "--debug-stdout", "-s",
            conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    setpgid(pid_, pid_);
    const uint64_t until = NowMillis() + 20'000;
    while (NowMillis() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Listening(pid_, port_)) return true;
      SleepMillis(50);
    }
    return false;
  }

  std::string work_;
  std::string user_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// The other workstation: tests/samba/smb_peer.py in a child process, one
// command a line, one answer a line ("OK ..." or "ERR <status>").
class SmbPeer {
 public:
  SmbPeer() = default;
  ~SmbPeer() { Stop(); }
  SmbPeer(const SmbPeer&) = delete;
  SmbPeer& operator=(const SmbPeer&) = delete;

  bool Start(const std::string& script) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return false;
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(down[0], 0);
      dup2(up[1], 1);
      execl(kPython, kPython, "-u", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
    return pid_ > 0;
  }

  // One command and its answer ("ERR TIMEOUT" when none came in 60 s).
  std::string operator()(const std::string& command) {
    return Send(command) ? Answer() : "ERR PEER_GONE";
  }

  // A command whose answer the test takes later, with Answer().
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // Whether an answer arrives within `ms` milliseconds (it stays to be taken).
  bool AnswerWithin(int ms) {
    if (pending_.find('\n') != std::string::npos) return true;
    pollfd p{from_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  std::string Answer() {
    std::string answer;
    const uint64_t until = NowMillis() + 60'000;
    while (true) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        answer = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return answer;
      }
      const uint64_t now = NowMillis();
      if (now >= until) return "ERR TIMEOUT";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(until - now)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return "ERR PEER_GONE";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    close(to_);
    const uint64_t until = NowMillis() + 5'000;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowMillis() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      SleepMillis(10);
    }
    close(from_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

}  // namespace qv::test
