// What the Windows tests share: a directory of their own, and a look at
// files and settings through Windows itself.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

namespace qv::test {

// A fresh directory under the temporary directory, removed with everything
// in it.  path() is empty when none could be made.
class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) return;
    // Process ids come round again: a name that an earlier run left is passed over.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 1000 && path_.empty(); ++attempt) {
      std::string p = std::string(base) + prefix + std::to_string(GetCurrentProcessId()) + "_" +
                      std::to_string(counter++);
      if (CreateDirectoryA(p.c_str(), nullptr)) path_ = std::move(p);
      else if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
  }
  ~TempDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "\\" + name; }

 private:
  static void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path);
        } else {
          SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileA(path.c_str());
        }
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
  }

  std::string path_;
};

// The value of `key` in `section` of a settings file as Windows reads it;
// "<none>" when there is none.
inline std::string Setting(const char* section, const char* key, const std::string& file) {
  char value[512];
  GetPrivateProfileStringA(section, key, "<none>", value, sizeof value, file.c_str());
  return value;
}

inline bool Exists(const std::string& file) {
  return GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace qv::test
