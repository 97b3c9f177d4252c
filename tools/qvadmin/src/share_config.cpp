// The smb.conf check: which shares hold the database directory, their
// effective settings ([global] and Samba's defaults filling in), and what
// each setting that breaks exclusion does (as measured against Samba 4.17
// with the library on the server and an SMB 3 client).
#include "share_config.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace qvadmin {
namespace {

constexpr char kDbName[] = "QV_NWLIC.IDB";

// Parameter names as Samba compares them: case and blanks do not count.
std::string Key(const std::string& name) {
  // Underscores go as well: "Strict Locking" and "strict_locking" both become "strictlocking".
  // Keys passed to Effective::Get and Set must be written in this squeezed form or they match
  // nothing.
  std::string key;
  for (const unsigned char c : name) {
    if (c != ' ' && c != '\t' && c != '_') key += static_cast<char>(std::tolower(c));
  }
  return key;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives no value for text that is neither, the empty string included, so each caller picks its own
// fallback. Comparing the result with == true or == false is then false for unreadable text as
// well.
std::optional<bool> Boolean(const std::string& value) {
  const std::string v = Lower(value);
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

struct Section {
  std::string name;
  std::map<std::string, std::string> values;  // by Key(), as written
};

// The sections of the file in order; [global] settings may also stand before
// the first section header.
std::vector<Section> Parse(const std::string& text, std::vector<std::string>* notes) {
  std::vector<Section> sections{{"global", {}}};
  std::istringstream in(text);
  std::string raw, line;
  while (std::getline(in, raw)) {
    // A backslash at the end of a line continues it on the next.
    line += raw;
    // The carriage return must go before the backslash test, or a continued line in a file with
    // CRLF endings would not be recognised.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      continue;
    }
    const std::string l = Trim(line);
    line.clear();
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      // For "[data]" the bracket is at 5, so 4 characters from index 1 give "data"; with no
      // closing bracket the rest of the line is the name.
      const auto close = l.find(']');
      const std::string name =
          Trim(l.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // Other spellings, such as [Global], are stored in lower case, because CheckShareConfig
      // compares the name exactly. The section may come up several times and is merged there.
      if (Lower(name) == "global") {
        sections.push_back({"global", {}});
      } else {
        sections.push_back({name, {}});
      }
      continue;
    }
    const auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Key(l.substr(0, eq));
    const std::string value = Trim(l.substr(eq + 1));
    if (key == "include" || key == "configfile") {
      notes->push_back("the settings of the included file " + value + " were not read");
      continue;
    }
    sections.back().values[key] = value;
  }
  return sections;
}

// A path taken apart into its components, "." and ".." resolved as written.
std::string Normal(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." above the root is ignored: "/srv//a/../qv/" becomes "/srv/qv", and "/.." becomes
      // "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The path as the file system resolves it when it exists (symbolic links
// followed), else as written.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  // Both sides of a comparison pass through here, so a share reached through a symbolic link still
  // matches the directory. realpath needs the path to exist on the machine running the check.
  if (realpath(path.c_str(), buf) != nullptr) return buf;
  return Normal(path);
}

bool Holds(const std::string& share_path, const std::string& directory) {
  const std::string s = Resolved(share_path);
  const std::string d = Resolved(directory);
  // The root needs its own case: it already ends in the slash that the test below expects one
  // character later.
  if (s == "/") return true;
  // The character after the prefix must be a slash: "/srv/qv" holds "/srv/qv/db" but not
  // "/srv/qvold", where that character is 'o'.
  return d == s || (d.size() > s.size() && d.compare(0, s.size(), s) == 0 && d[s.size()] == '/');
}

// `pattern` with * and ? against `name`, without regard to case.
bool Wildcard(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  // The star either stands for nothing, and the rest of the pattern goes on from here, or takes
  // one character and is tried again. "QV*.idb" matches QV_NWLIC.IDB once the star has taken
  // "_NWLIC".
  if (*pattern == '*') return Wildcard(pattern + 1, name) || (*name && Wildcard(pattern, name + 1));
  if (*name == '\0') return false;
  if (*pattern != '?' && std::tolower(static_cast<unsigned char>(*pattern)) !=
                             std::tolower(static_cast<unsigned char>(*name))) {
    return false;
  }
  return Wildcard(pattern + 1, name + 1);
}

// Whether a "veto oplock files" list ("/a/b*/") names the database file.
bool Vetoes(const std::string& list) {
  std::istringstream in(list);
  std::string pattern;
  // The slash that opens a list gives an empty first item, which is skipped: "/QV_NWLIC.IDB/"
  // splits into "" and "QV_NWLIC.IDB".
  while (std::getline(in, pattern, '/')) {
    if (!pattern.empty() && Wildcard(pattern.c_str(), kDbName)) return true;
  }
  return false;
}

// A share's effective settings: its own, else [global]'s, else the default.
class Effective {
 public:
  // Keeps references, not copies: both sections must outlive the object, as the locals of
  // CheckShareConfig do.
  Effective(const Section& global, const Section& share) : global_(global), share_(share) {}

  struct Value {
    std::string text;
    bool defaulted;
  };
  Value Get(const std::string& key, const std::string& fallback) const {
    if (auto it = share_.values.find(key); it != share_.values.end()) return {it->second, false};
    if (auto it = global_.values.find(key); it != global_.values.end()) return {it->second, false};
    return {fallback, true};
  }
  bool Set(const std::string& key) const {
    return share_.values.count(key) != 0 || global_.values.count(key) != 0;
  }

 private:
  const Section& global_;
  const Section& share_;
};

// Works in two stages: it first reads the lock and oplock settings into plain values, adding a
// note for text it cannot interpret, then tests the combinations that break locking. With an empty
// [global], a share that sets just a path yields oplocks, level2 oplocks and read only, each
// marked as a default, and the closing rule: four findings, of which three count as warnings.
std::vector<ShareFinding> Findings(const Effective& e, std::vector<std::string>* notes,
                                   const std::string& share) {
  std::vector<ShareFinding> out;
  // Returns the setting as a bool for the rules and as text for the report. Text such as "maybe"
  // is noted and replaced by the default, marked as defaulted, so that rules and report agree.
  auto flag = [&](const char* setting, const char* key,
                  bool fallback) -> std::pair<bool, Effective::Value> {
    const Effective::Value v = e.Get(key, fallback ? "yes" : "no");
    const std::optional<bool> b = Boolean(v.text);
    if (!b) {
      notes->push_back("[" + share + "] " + setting + " = " + v.text +
                       ": not a yes or no value; Samba's default was assumed");
      return {fallback, {fallback ? "yes" : "no", true}};
    }
    return {*b, v};
  };
  auto add = [&](const char* setting, const Effective::Value& v, const std::string& text) {
    out.push_back({setting, v.text, v.defaulted, text});
  };

  const auto [locking, locking_v] = flag("locking", "locking", true);
  const auto [posix, posix_v] = flag("posix locking", "posixlocking", true);
  const auto [oplocks, oplocks_v] = flag("oplocks", "oplocks", true);
  const auto [level2, level2_v] = flag("level2 oplocks", "level2oplocks", true);
  const auto [kernel, kernel_v] = flag("kernel oplocks", "kerneloplocks", false);
  const auto [kernel_modes, kernel_modes_v] = flag("kernel share modes", "kernelsharemodes", false);
  // This setting has three values, so flag does not fit. strict is reduced to yes, no or auto for
  // the tests below, while strict_v keeps the text as written: "Off" gives strict = "no" and is
  // reported as "Off".
  Effective::Value strict_v = e.Get("strictlocking", "auto");
  std::string strict = Lower(strict_v.text);
  if (strict != "auto") {
    const std::optional<bool> b = Boolean(strict);
    if (b) {
      strict = *b ? "yes" : "no";
    } else {
      notes->push_back("[" + share + "] strict locking = " + strict_v.text +
                       ": not yes, no or auto; Samba's default (auto) was assumed");
      strict = "auto";
      strict_v = {"auto", true};
    }
  }
  const bool vetoed = Vetoes(e.Get("vetooplockfiles", "").text);
  // A veto list that matches the database keeps clients from getting oplocks on it, so the oplock
  // rules below are skipped as if oplocks were off.
  const bool client_oplocks = oplocks && !vetoed;

  if (!locking) {
    add("locking", locking_v,
        "Samba grants every lock without checking it: there is no exclusion at all between "
        "workstations");
  }
  if (!posix) {
    add("posix locking", posix_v,
        "SMB clients' locks stay inside Samba: the library on the server does not see them, and "
        "SMB clients lock, read and write ranges that the library holds locked");
  }
  if (strict == "no") {
    add("strict locking", strict_v,
        "SMB reads and writes are not checked against locks: a client reads and writes inside "
        "ranges that another workstation holds locked");
  }
  if (client_oplocks && strict == "auto") {
    add("oplocks", oplocks_v,
        "with strict locking = auto, a client granted a batch or exclusive oplock reads and "
        "writes inside ranges that the library holds locked; set oplocks = no and level2 "
        "oplocks = no, or veto oplock files = /QV_NWLIC.IDB/");
  } else if (client_oplocks) {
    add("oplocks", oplocks_v,
        "a client granted an oplock may keep reads and writes of the database in its cache, "
        "while Samba learns nothing of the changes made on the server; set oplocks = no, or "
        "veto oplock files = /QV_NWLIC.IDB/");
  }
  if (client_oplocks && level2 && strict == "auto") {
    add("level2 oplocks", level2_v,
        "with strict locking = auto, a client granted a level2 oplock reads inside ranges that "
        "the library holds locked");
  }
  if (client_oplocks && kernel) {
    add("kernel oplocks", kernel_v,
        "while a client holds an oplock the library cannot open the database: its open fails at "
        "once with errno 5");
  }
  if (kernel_modes) {
    add("kernel share modes", kernel_modes_v,
        "on current Linux kernels smbd refuses every SMB open with a sharing violation");
  }
  if (e.Set("sharemodes")) {
    const Effective::Value v = e.Get("sharemodes", "yes");
    if (Boolean(v.text) == false) {
      add("share modes", v,
          "SMB opens are not checked against each other's deny modes; Samba 4 no longer has this "
          "setting: remove it");
    }
  }
  const Effective::Value read_only = e.Get("readonly", "yes");
  // A recognised no is needed here to count as writable; an absent or unreadable value leaves the
  // share read-only, which is the default.
  bool writable = Boolean(read_only.text) == false;
  for (const char* synonym : {"writeable", "writable", "writeok"}) {
    if (e.Set(synonym)) writable = Boolean(e.Get(synonym, "no").text).value_or(false);
  }
  if (!writable) {
    add("read only", {writable ? "no" : "yes", !e.Set("readonly")},
        "the share is read-only: SMB clients cannot change the database");
  }
  // Added for each share whatever its settings. The empty setting marks it as a rule:
  // ShareConfigLines prints it without a "setting = value" part and ShareSettingWarnings leaves it
  // out.
  out.push_back({"", "", false,
                 "an SMB client can rename or delete QV_NWLIC.IDB while workstations on the "
                 "server have it open, and nothing the library holds stops it: rebuild, restore "
                 "or delete the database only when every workstation, SMB clients included, "
                 "has closed it"});
  return out;
}

}  // namespace

ShareConfigReport CheckShareConfig(const std::string& text, const std::string& directory) {
  ShareConfigReport report;
  report.read = true;
  const std::vector<Section> sections = Parse(text, &report.notes);
  // [global] is gathered in a pass of its own, since it may appear after shares or more than once;
  // for a setting given twice the later section wins. The shares are judged against the merged
  // result.
  Section global{"global", {}};
  for (const Section& s : sections) {
    if (s.name == "global") {
      for (const auto& [k, v] : s.values) global.values[k] = v;
    }
  }
  for (const Section& s : sections) {
    if (s.name == "global") continue;
    const std::string lower = Lower(s.name);
    if (lower == "homes" || lower == "printers") continue;
    if (auto it = s.values.find("printable"); it != s.values.end() && Boolean(it->second) == true) {
      continue;
    }
    const Effective e(global, s);
    const std::string path = e.Get("path", "").text;
    if (path.empty()) continue;
    // Samba fills in substitutions such as %U for each connection, so the text is not one path
    // that Holds could compare.
    if (path.find('%') != std::string::npos) {
      report.notes.push_back("[" + s.name + "] path = " + path +
                             ": holds substitutions, not compared with the directory");
      continue;
    }
    if (!Holds(path, directory)) continue;
    report.shares.push_back({s.name, path, Findings(e, &report.notes, s.name)});
  }
  return report;
}

ShareConfigReport CheckShareConfigFile(const std::string& config_path,
                                       const std::string& directory) {
  std::ifstream in(config_path, std::ios::binary);
  // A file that cannot be opened gives a report with read left false, which ShareConfigLines and
  // ShareConfigJson pass on, instead of an exception.
  if (!in) {
    ShareConfigReport report;
    report.error = "cannot read " + config_path;
    return report;
  }
  std::stringstream text;
  text << in.rdbuf();
  return CheckShareConfig(text.str(), directory);
}

std::vector<std::string> ShareConfigLines(const ShareConfigReport& report,
                                          const std::string& config_path,
                                          const std::string& directory) {
  std::vector<std::string> lines;
  // An unread file gives this single line; its empty share list must not go on to the next test,
  // which would claim that no share holds the directory.
  if (!report.read) {
    lines.push_back(config_path + ": " + report.error);
    return lines;
  }
  if (report.shares.empty()) {
    lines.push_back(config_path + ": no share holds " + directory);
  }
  for (const ShareCheck& share : report.shares) {
    for (const ShareFinding& f : share.findings) {
      std::string line = "[" + share.name + "] ";
      if (!f.setting.empty()) {
        line += f.setting + " = " + f.value + (f.defaulted ? " (Samba's default)" : "") + ": ";
      }
      lines.push_back(line + f.text);
    }
  }
  for (const std::string& note : report.notes) lines.push_back(config_path + ": " + note);
  return lines;
}

nlohmann::json ShareConfigJson(const ShareConfigReport& report) {
  nlohmann::json shares = nlohmann::json::array();
  for (const ShareCheck& share : report.shares) {
    nlohmann::json findings = nlohmann::json::array();
    for (const ShareFinding& f : share.findings) {
      findings.push_back(
          {{"setting", f.setting}, {"value", f.value}, {"default", f.defaulted}, {"text", f.text}});
    }
    shares.push_back({{"name", share.name}, {"path", share.path}, {"findings", findings}});
  }
  // An unread report keeps the same keys, with empty shares and notes, so a consumer can test read
  // first. The warnings entry is the count from ShareSettingWarnings, not a list.
  return {{"read", report.read},
          {"error", report.error},
          {"shares", shares},
          {"warnings", ShareSettingWarnings(report)},
          {"notes", report.notes}};
}

size_t ShareSettingWarnings(const ShareConfigReport& report) {
  size_t n = 0;
  for (const ShareCheck& share : report.shares) {
    // A writable share with oplocks = no and the other settings at their defaults adds 0 here,
    // although its findings still hold the rule.
    n += static_cast<size_t>(
        std::count_if(share.findings.begin(), share.findings.end(),
                      [](const ShareFinding& f) { return !f.setting.empty(); }));
  }
  return n;
}

}  // namespace qvadmin
