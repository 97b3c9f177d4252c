/*
 * Carries text between fixed-size record fields in Windows ANSI and the UTF-8 used outside, and
 * formats numbers, times and aligned output. On the way out, FieldView cuts a field at its NUL,
 * and AnsiToUtf8 or Display turns each byte into a code point and then into UTF-8. On the way in,
 * Utf8ToAnsi decodes and maps back, and StoreField writes the bytes with their padding. Both
 * directions read the one table kHigh, which keeps them inverse to each other. The two Render
 * methods count characters with DisplayWidth rather than bytes, so accented text stays aligned.
 */
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qvadmin {

// The view points into the caller's field and is valid only as long as that memory. In a field of
// 4 bytes, "AB" with a NUL gives length 2 and "ABCD" gives length 4.
std::string_view FieldView(const char* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : size;
  return std::string_view(field, length);
}

bool FieldTerminated(const char* field, size_t size) {
  return std::memchr(field, 0, size) != nullptr;
}

bool StoreField(char* field, size_t size, std::string_view text) {
  // One byte is kept for the NUL, so a field of 80 bytes takes at most 79. Text with a NUL inside
  // is refused because FieldView would later cut it there.
  if (text.size() >= size || text.find('\0') != std::string_view::npos) return false;
  // The whole field is cleared first, so nothing of a longer earlier value stays behind the new
  // one. For the same reason `text` must not point into `field`.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

namespace {

// Code page 1252, bytes 0x80 to 0x9F; 0 marks a byte the code page leaves
// undefined (it then stands for the C1 control character of its number).
constexpr char32_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// 0x80 gives U+20AC from the table, 0x81 has a 0 there and stays U+0081, and 0xE9 lies outside the
// table and stays U+00E9.
char32_t AnsiToCodePoint(unsigned char byte) {
  if (byte >= 0x80 && byte < 0xA0 && kHigh[byte - 0x80] != 0) return kHigh[byte - 0x80];
  return byte;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then twice 6 bits, each under its marker.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 character at `pos`; nullopt on a malformed sequence.
std::optional<char32_t> DecodeUtf8(std::string_view s, size_t& pos) {
  // `pos` must lie inside `s`. It moves on success alone, so after nullopt it still points at the
  // bad sequence.
  unsigned char b0 = static_cast<unsigned char>(s[pos]);
  size_t extra;
  char32_t cp;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // The last continuation byte must exist: a lead byte at 4 with two more to come needs index 6,
  // so a size of at least 7.
  if (pos + extra >= s.size()) return std::nullopt;
  for (size_t i = 1; i <= extra; ++i) {
    unsigned char b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // For C3 A9 this makes (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, such as C0 80 for 0, values beyond Unicode, and surrogates, which are
  // not characters.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += extra + 1;
  return cp;
}

std::optional<unsigned char> CodePointToAnsi(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  // Covers bytes 0x80 to 0x9F. U+20AC finds entry 0 and gives 0x80; U+0081 meets the 0 of entry 1
  // and gives 0x81; U+0080 matches nothing, because byte 0x80 is taken by the euro sign. The zeros
  // cannot match U+0000, which has returned above.
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] == cp) return static_cast<unsigned char>(0x80 + i);
    if (kHigh[i] == 0 && cp == static_cast<char32_t>(0x80 + i)) return static_cast<unsigned char>(cp);
  }
  return std::nullopt;
}

}  // namespace

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) AppendUtf8(out, AnsiToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8, std::string* bad) {
  std::string out;
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t start = pos;
    auto cp = DecodeUtf8(utf8, pos);
    if (!cp) {
      // Shows just the first byte of the sequence, the one at which decoding began.
      if (bad) *bad = "a byte that is not UTF-8 (" + HexBytes(utf8.data() + start, 1) + ")";
      return std::nullopt;
    }
    auto byte = CodePointToAnsi(*cp);
    if (!byte) {
      if (bad) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(*cp));
        *bad = "'" + std::string(utf8.substr(start, pos - start)) + "' (" + name +
               "), which the Windows ANSI code page cannot store";
      }
      return std::nullopt;
    }
    out += static_cast<char>(*byte);
  }
  return out;
}

std::string Display(std::string_view ansi) {
  std::string out;
  for (char c : ansi) {
    unsigned char b = static_cast<unsigned char>(c);
    char32_t cp = AnsiToCodePoint(b);
    // Tests the code point, not the byte: 0x80 is shown as the euro sign, while the undefined 0x81
    // is shown as \x81.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

std::string HexBytes(const void* data, size_t size) {
  std::string out;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", p[i]);
    if (i) out += ' ';
    out += hex;
  }
  return out;
}

std::string Hex(uint64_t value, int digits) {
  char buf[24];
  // `digits` is a minimum that does not count the "0x": 0x800 with 4 gives 0x0800, and a longer
  // value is not cut. Up to 16 digits fit the buffer.
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  int base = 10;
  // A bare "0x" fails this length test, stays decimal and is refused at its x. A leading zero
  // alone does not mean octal: "010" is 10.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // 20 digits are as many as the largest 64-bit number has in decimal.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Checks before multiplying, so that nothing overflows. With max 255, "255" passes at its last
    // digit as 25 <= (255 - 5) / 10 = 25, and "256" fails as 25 > (255 - 6) / 10 = 24. The first
    // test keeps max - digit from wrapping below zero.
    if (static_cast<uint64_t>(digit) > max ||
        value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

std::string LocalTime(uint32_t seconds) {
  if (seconds == 0) return "-";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Zero is formatted like other values, as 1970-01-01T00:00:00Z; a caller that wants null for it
// must test first.
std::string IsoTime(uint32_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

size_t DisplayWidth(std::string_view utf8) {
  size_t width = 0;
  for (char c : utf8) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte é counts as 1.
    // Wide and combining characters count as 1 too.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string Table::Render(size_t indent) const {
  // The header fixes the number of columns: cells beyond it are neither measured nor printed, and
  // missing ones print as blanks.
  std::vector<size_t> width(header_.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], DisplayWidth(row[i]));
    }
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);
  std::string out;
  auto emit = [&](const std::vector<std::string>& row) {
    std::string line(indent, ' ');
    for (size_t i = 0; i < width.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      line += cell;
      // The subtraction cannot wrap, since measure has seen these same cells. In a column 7 wide,
      // a cell of 3 gets 4 + 2 = 6 blanks; the last column gets no padding.
      if (i + 1 < width.size()) line.append(width[i] - DisplayWidth(cell) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  };
  emit(header_);
  for (const auto& row : rows_) emit(row);
  return out;
}

std::string Fields::Render(size_t indent) const {
  size_t width = 0;
  for (const auto& [key, value] : items_) width = std::max(width, DisplayWidth(key));
  std::string out;
  for (const auto& [key, value] : items_) {
    std::string line(indent, ' ');
    line += key;
    // Two blanks follow the longest key, so the values start in one column.
    line.append(width - DisplayWidth(key) + 2, ' ');
    line += value;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace qvadmin
