// dll_exports DEF: loads qv_regis.dll and finds every export of the module
// definition DEF both by name and by ordinal, at one address; checks the
// module's description.  Prints what differs; exit 0 when nothing does.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Export {
  std::string name;
  int ordinal;
};

// An unreadable file yields an empty list, which main treats as an error.
std::vector<Export> ReadDefinition(const char* path) {
  std::vector<Export> exports;
  std::ifstream in(path);
  // NAME or its 32-bit decoration NAME@bytes, then the ordinal.
  const std::regex line_re(R"(^\s+([A-Za-z_][A-Za-z0-9_]*)(?:@[0-9]+)?\s+@([0-9]+)\s*$)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    // The whole line must match, so an indented "Foo@8 @12" gives name Foo and ordinal 12, while
    // headers, comments and entries with a trailing keyword are skipped.
    if (std::regex_match(line, m, line_re)) exports.push_back({m[1], std::stoi(m[2])});
  }
  return exports;
}

// Every failed lookup returns an empty string, which main then counts as a mismatch.
std::string Description(const char* dll) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
  if (size == 0) return {};
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(dll, 0, size, info.data())) return {};
  char* text = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), "\\StringFileInfo\\040904E4\\FileDescription",
                      reinterpret_cast<void**>(&text), &length) || length == 0) {
    return {};
  }
  // The text lies inside the info buffer, so it must be copied before that buffer is destroyed on
  // return.
  return std::string(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dll_exports DEF\n");
    return 2;
  }
  const std::vector<Export> exports = ReadDefinition(argv[1]);
  // Without this check an empty list would skip the loop and report no export failures.
  if (exports.empty()) {
    std::fprintf(stderr, "no exports read from %s\n", argv[1]);
    return 1;
  }
  HMODULE dll = LoadLibraryA("qv_regis.dll");
  if (dll == nullptr) {
    std::fprintf(stderr, "LoadLibrary(qv_regis.dll) failed: error %lu\n", GetLastError());
    return 1;
  }
  int failures = 0;
  for (const Export& e : exports) {
    FARPROC by_name = GetProcAddress(dll, e.name.c_str());
    // GetProcAddress takes an ordinal in the low word of the name pointer, with the high bits
    // zero.
    FARPROC by_ordinal =
        GetProcAddress(dll, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(e.ordinal)));
    // Two null results would compare equal, hence the separate null test; a null ordinal result
    // alone fails the comparison.
    if (by_name == nullptr || by_name != by_ordinal) {
      std::fprintf(stderr, "%s @%d: by name %p, by ordinal %p\n", e.name.c_str(), e.ordinal,
                   reinterpret_cast<void*>(by_name), reinterpret_cast<void*>(by_ordinal));
      ++failures;
    }
  }
  char path[MAX_PATH];
  // Asking the loaded module for its path ensures the description comes from the same file as the
  // exports.
  GetModuleFileNameA(dll, path, sizeof path);
  const std::string description = Description(path);
  if (description != "The Quorvale Registration DLL") {
    std::fprintf(stderr, "description of %s: \"%s\"\n", path, description.c_str());
    ++failures;
  }
  std::printf("%zu exports checked, %d failures\n", exports.size(), failures);
  return failures == 0 ? 0 : 1;
}
