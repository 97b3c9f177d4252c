// Fuzz target: the settings-file engine.
//
// Input: section NUL key NUL value NUL text NUL-free-or-not (the rest).  The
// text is read for every section and key that its own lines name, then the
// entry (section, key, value) is written into it, directly and through the
// in-memory platform's settings calls.  Checks:
//   - an entry is refused exactly when ValidEntry refuses it;
//   - the value written reads back (blanks around it and one pair of quotes
//     go on reading, as the reader documents);
//   - every other entry reads as before, and the text keeps every line but
//     the one replaced, byte for byte;
//   - writing the same entry again changes nothing;
//   - copies out never pass their buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "platform/ini.h"
#include "platform/memory/memory_platform.h"

namespace qv::fuzz {
namespace {

constexpr char kFile[] = "C:\\WINDOWS\\FUZZ.INI";
constexpr size_t kMaxProbes = 64;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

// What reading gives for a value written as it stands.
std::string AsRead(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// Section and key names that the text's own lines suggest: a section is the
// text between '[' and ']' of a line, a key what stands before a '='.
std::vector<std::pair<std::string, std::string>> Probes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> probes;
  std::string section;
  size_t start = 0;
  while (start < text.size() && probes.size() < kMaxProbes) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t open = line.find('[');
    if (open != std::string_view::npos) {
      const size_t close = line.find(']', open);
      section = std::string(line.substr(open + 1, close == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : close - open - 1));
    }
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) probes.emplace_back(section, std::string(line.substr(0, eq)));
  }
  return probes;
}

size_t Count(std::string_view s, char c) { return std::count(s.begin(), s.end(), c); }

void CheckUpdate(std::string_view text, std::string_view section, std::string_view key,
                 std::string_view value) {
  const std::optional<std::string> out = ini::Update(text, section, key, value);
  const bool valid = ini::ValidEntry(section, key, value);
  Check(out.has_value() == valid, "ini-refused", "Update gave %s for an entry that is %s",
        out ? "a text" : "nothing", valid ? "valid" : "invalid");
  if (!out) return;

  const std::optional<std::string> read = ini::Lookup(*out, section, key);
  Check(read.has_value() && *read == AsRead(value), "ini-readback",
        "[%.*s] %.*s=%.*s reads back as %s", int(section.size()), section.data(),
        int(key.size()), key.data(), int(value.size()), value.data(),
        read ? read->c_str() : "(missing)");

  for (const auto& [s, k] : Probes(text)) {
    if (SameName(s, section) && SameName(k, key)) continue;
    const std::optional<std::string> was = ini::Lookup(text, s, k);
    const std::optional<std::string> now = ini::Lookup(*out, s, k);
    Check(was == now, "ini-other-entry", "writing [%.*s] %.*s changed [%s] %s from %s to %s",
          int(section.size()), section.data(), int(key.size()), key.data(), s.c_str(),
          k.c_str(), was ? was->c_str() : "(missing)", now ? now->c_str() : "(missing)");
  }

  // The text outside the changed place is kept byte for byte: what was
  // removed is at most one line, what was added at most a section head, a
  // key line and line ends.
  size_t prefix = 0;
  while (prefix < text.size() && prefix < out->size() && text[prefix] == (*out)[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < text.size() - prefix && suffix < out->size() - prefix &&
         text[text.size() - 1 - suffix] == (*out)[out->size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view removed = text.substr(prefix, text.size() - prefix - suffix);
  const std::string_view added = std::string_view(*out).substr(prefix, out->size() - prefix - suffix);
  Check(Count(removed, '\n') <= 1 && Count(added, '\n') <= 4, "ini-lines-kept",
        "writing [%.*s] %.*s removed %zu and added %zu line ends", int(section.size()),
        section.data(), int(key.size()), key.data(), Count(removed, '\n'), Count(added, '\n'));

  const std::optional<std::string> again = ini::Update(*out, section, key, value);
  Check(again && *again == *out, "ini-idempotent",
        "writing [%.*s] %.*s a second time changed the text", int(section.size()),
        section.data(), int(key.size()), key.data());
}

// The same through the platform's settings calls, into a buffer of the
// size the input chose, exactly as large as it says.
void CheckPlatform(std::string_view text, const std::string& section, const std::string& key,
                   const std::string& value, uint16_t size) {
  MemoryPlatform mem;
  mem.PutFile(kFile, std::vector<uint8_t>(text.begin(), text.end()));
  const bool written = mem.WritePrivateProfileString(section.c_str(), key.c_str(),
                                                     value.c_str(), kFile);
  std::vector<char> buffer(size);
  const uint16_t n = mem.GetPrivateProfileString(section.c_str(), key.c_str(), "(none)",
                                                 buffer.data(), size, kFile);
  if (size == 0) return;
  Check(n < size && buffer[n] == '\0', "ini-copy-out",
        "GetPrivateProfileString gave %u characters into %u bytes", n, size);
  if (!written) return;
  // A value is read back whole or cut to the buffer.
  const std::string expected = AsRead(value).substr(0, size - 1u);
  Check(std::string(buffer.data(), n) == expected, "ini-readback",
        "the platform reads [%s] %s back as %s, not %s", section.c_str(), key.c_str(),
        buffer.data(), expected.c_str());
}

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const size_t nul = input.find('\0');
    part = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  const std::string_view text = input;
  const auto& [section, key, value] = parts;

  // Reading never fails on any text, whatever is asked.
  (void)qv::ini::Lookup(text, section, key);
  for (const auto& [s, k] : qv::fuzz::Probes(text)) (void)qv::ini::Lookup(text, s, k);

  qv::fuzz::CheckUpdate(text, section, key, value);
  const uint16_t buffer_size = static_cast<uint16_t>(value.size() % 64 + section.size() % 3);
  // The platform's calls take NUL-terminated names: the parts hold no NUL.
  qv::fuzz::CheckPlatform(text, std::string(section), std::string(key), std::string(value),
                          buffer_size);
  return 0;
}
