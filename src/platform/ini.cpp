// Private profile text: reading a value, writing one back.
//
// Reading follows the Windows rules that setup programs rely on:
// - a line "[name]" starts a section; the name is what lies between '[' and
//   the first ']' (or the end of the line), blanks around it ignored;
// - a line "key=value" inside a section is an entry; blanks (spaces, tabs)
//   around the key and the value are ignored; a value enclosed in one pair of
//   matching double or single quotes loses them (as Windows does for both);
// - lines whose first non-blank character is ';' are comments; lines without
//   '=' are not entries; lines before the first section belong to none;
// - section and key names match without regard to ASCII case; the first
//   matching section is the one that is searched, and within it the first
//   matching key wins.
//
// Writing changes only the lines it must:
// - an existing entry's line becomes "key=value" followed by CRLF, with the
//   key spelled as the file spells it (trimmed of its blanks);
// - a new key goes after the last non-blank line of its section (a comment
//   counts as non-blank), so the blank lines that separate sections stay
//   between them;
// - a new section goes at the end of the text, after a blank line unless the
//   text is empty or already ends in a blank line;
// - a last line without a line end receives CRLF when something is added
//   after it; every other line is kept byte for byte, LF-only ends included.
#include "platform/ini.h"

#include <cstring>
#include <vector>

namespace qv::ini {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// One line of the text: [begin, end) is its content without the line end,
// [end, next) its line end ("\n", "\r\n" or nothing for a last line).
struct Line {
  size_t begin;
  size_t end;
  size_t next;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back({pos, text.size(), text.size()});
      break;
    }
    size_t end = (lf > pos && text[lf - 1] == '\r') ? lf - 1 : lf;
    lines.push_back({pos, end, lf + 1});
    pos = lf + 1;
  }
  return lines;
}

enum class Kind { kBlank, kComment, kSection, kEntry, kOther };

struct Parsed {
  Kind kind;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // entry value, trimmed, quotes kept
};

Parsed Parse(std::string_view content) {
  std::string_view s = Trim(content);
  if (s.empty()) return {Kind::kBlank, {}, {}};
  if (s.front() == ';') return {Kind::kComment, {}, {}};
  if (s.front() == '[') {
    std::string_view inner = s.substr(1);
    size_t close = inner.find(']');
    if (close != std::string_view::npos) inner = inner.substr(0, close);
    return {Kind::kSection, Trim(inner), {}};
  }
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return {Kind::kOther, {}, {}};
  return {Kind::kEntry, Trim(s.substr(0, eq)), Trim(s.substr(eq + 1))};
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Index of the first line that heads `section`, or lines.size().
size_t FindSection(std::string_view text, const std::vector<Line>& lines,
                   std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    Parsed p = Parse(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
    if (p.kind == Kind::kSection && SameName(p.name, section)) return i;
  }
  return lines.size();
}

}  // namespace

std::optional<std::string> Lookup(std::string_view text, std::string_view section,
                                  std::string_view key) {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || key.empty()) return std::nullopt;
  std::vector<Line> lines = SplitLines(text);
  size_t head = FindSection(text, lines, section);
  for (size_t i = head + 1; i < lines.size(); ++i) {
    Parsed p = Parse(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
    if (p.kind == Kind::kSection) break;
    if (p.kind == Kind::kEntry && SameName(p.name, key)) return std::string(Unquote(p.value));
  }
  return std::nullopt;
}

bool ValidEntry(std::string_view section, std::string_view key, std::string_view value) {
  auto has_line_break = [](std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
  };
  std::string_view sec = Trim(section);
  std::string_view k = Trim(key);
  if (sec.empty() || k.empty()) return false;
  if (has_line_break(section) || section.find(']') != std::string_view::npos) return false;
  if (has_line_break(key) || key.find('=') != std::string_view::npos) return false;
  // A key that starts like a section line or a comment could not be read back
  // as a key and would change how the lines after it are read.
  if (k.front() == '[' || k.front() == ';') return false;
  if (has_line_break(value)) return false;
  return true;
}

std::optional<std::string> Update(std::string_view text, std::string_view section,
                                  std::string_view key, std::string_view value) {
  if (!ValidEntry(section, key, value)) return std::nullopt;
  section = Trim(section);
  key = Trim(key);
  std::vector<Line> lines = SplitLines(text);
  size_t head = FindSection(text, lines, section);

  std::string out;
  out.reserve(text.size() + section.size() + key.size() + value.size() + 16);

  if (head == lines.size()) {
    out.append(text);
    if (!lines.empty()) {
      const Line& last = lines.back();
      if (last.next == last.end) out.append("\r\n");  // the last line had no end
      bool last_blank = Parse(text.substr(last.begin, last.end - last.begin)).kind == Kind::kBlank;
      if (!last_blank) out.append("\r\n");
    }
    out.append("[").append(section).append("]\r\n");
    out.append(key).append("=").append(value).append("\r\n");
    return out;
  }

  size_t last_filled = head;  // the section's last non-blank line
  for (size_t i = head + 1; i < lines.size(); ++i) {
    std::string_view content = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    Parsed p = Parse(content);
    if (p.kind == Kind::kSection) break;
    if (p.kind == Kind::kEntry && SameName(p.name, key)) {
      out.append(text.substr(0, lines[i].begin));
      out.append(p.name).append("=").append(value).append("\r\n");
      out.append(text.substr(lines[i].next));
      return out;
    }
    if (p.kind != Kind::kBlank) last_filled = i;
  }

  const Line& after = lines[last_filled];
  out.append(text.substr(0, after.next));
  if (after.next == after.end) out.append("\r\n");
  out.append(key).append("=").append(value).append("\r\n");
  out.append(text.substr(after.next));
  return out;
}

uint16_t CopyOut(std::string_view value, char* buffer, uint16_t size) {
  if (buffer == nullptr || size == 0) return 0;
  size_t n = value.size() < static_cast<size_t>(size - 1) ? value.size() : size - 1u;
  if (n > 0) std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return static_cast<uint16_t>(n);
}

}  // namespace qv::ini
