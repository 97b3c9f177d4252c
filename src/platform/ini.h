// Windows private profile ("ini") text, shared by every platform.
//
// Pure text functions: the platform reads the file, calls these, and writes
// the result back (atomically, where it can).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ini {

// The value of `key` in `section`: names matched without regard to case,
// blanks around names and values ignored, one pair of surrounding double
// quotes removed.  nullopt when the section or key is missing.
std::optional<std::string> Lookup(std::string_view text, std::string_view section,
                                  std::string_view key);

// `text` with `key` in `section` set to `value`: a key's value replaced in
// place, a new key added at the end of its section, a new section at the end
// of the text; CRLF line ends for what is written; every other line kept as it
// was.  nullopt when the entry is refused (see ValidEntry).
std::optional<std::string> Update(std::string_view text, std::string_view section,
                                  std::string_view key, std::string_view value);

// false for an entry that would forge other entries: a key or value holding
// CR or LF, a key holding '=', a section holding ']' (or CR/LF), an empty
// section or key.
bool ValidEntry(std::string_view section, std::string_view key, std::string_view value);

// Copies `value` to `buffer` cut to size - 1 characters and NUL-terminated
// (nothing when size is 0).  Result: characters copied.
uint16_t CopyOut(std::string_view value, char* buffer, uint16_t size);

}  // namespace qv::ini
