// Text helpers of qvadmin: record fields, the Windows ANSI code page, numbers,
// times and aligned tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvadmin {

// The text of a fixed-width record field: up to its first NUL, and never
// beyond the field, also when the field holds no NUL.
std::string_view FieldView(const char* field, size_t size);
bool FieldTerminated(const char* field, size_t size);

template <size_t N>
std::string_view Field(const char (&field)[N]) {
  return FieldView(field, N);
}

// Stores `text` (Windows ANSI bytes) into a field of `size` bytes, NUL-padded.
// False, and the field untouched, when it does not fit with its NUL.
bool StoreField(char* field, size_t size, std::string_view text);
template <size_t N>
bool Store(char (&field)[N], std::string_view text) {
  return StoreField(field, N, text);
}

// Windows ANSI (code page 1252) <-> UTF-8.  Bytes that the code page leaves
// undefined map to the C1 control characters of the same number, so every
// byte string converts and converts back unchanged.
std::string AnsiToUtf8(std::string_view ansi);
// nullopt when the text is not valid UTF-8 or holds a character that the code
// page cannot store; `bad` then names the offending character.
std::optional<std::string> Utf8ToAnsi(std::string_view utf8, std::string* bad = nullptr);

// A field's text for people: converted to UTF-8, control characters shown as
// \xNN so that a damaged record cannot drive the terminal.
std::string Display(std::string_view ansi);
template <size_t N>
std::string DisplayField(const char (&field)[N]) {
  return Display(Field(field));
}

// Printable form of raw bytes, for keys and marks: "07 0A 44 04".
std::string HexBytes(const void* data, size_t size);
std::string Hex(uint64_t value, int digits = 0);  // "0x0800"

// Unsigned numbers, decimal or 0x-prefixed hexadecimal, at most `max`.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max);

// Times: seconds since 1 January 1970.  Local date and time for people
// ("2024-05-01 12:34"), UTC ISO 8601 for JSON; 0 shows as "-" / null.
std::string LocalTime(uint32_t seconds);
std::string IsoTime(uint32_t seconds);

// A copy of a (packed) record field, for interfaces that bind references,
// which must not point at the field itself: it may be unaligned.
template <class T>
constexpr T Num(T value) {
  return value;
}

// Number of characters (code points) of UTF-8 text, for column widths.
size_t DisplayWidth(std::string_view utf8);

// An aligned table: a header row and rows of cells (UTF-8 text).
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  std::string Render(size_t indent = 0) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// "key  value" lines with the keys aligned.
class Fields {
 public:
  void Add(std::string key, std::string value) {
    items_.emplace_back(std::move(key), std::move(value));
  }
  std::string Render(size_t indent = 0) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace qvadmin
