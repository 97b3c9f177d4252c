// Files with DOS sharing rules on Windows (internal to the platform).
//
// Every handle is one Win32 file handle opened in deny-none sharing (read and
// write shared, delete not), so no other handle can rename or delete a file
// that is open.  Every handle holds its own locks: exclusive LockFileEx locks
// for the regions it locks, and a shared lock on one byte far beyond any
// offset a DOS caller can name (the "open" mark, at the offset the POSIX
// platform uses, so that workstations of both kinds sharing a database
// through a file server agree on it).
//
// Transfers are positional and guarded as on the POSIX platform: a read takes
// a shared lock, a write an exclusive one, over the parts of its range that
// the handle has not locked itself, for the time of the transfer.  Windows
// refuses a read or write of another handle's locked range by itself; the
// guard makes Wine, which does not, refuse it too, and keeps a read from
// seeing half of another holder's update.
//
// Waits for another holder poll: fail-immediately lock requests every 50 µs
// at first, backing off to a millisecond (Wine never completes a blocking
// overlapped LockFileEx; see PollLock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/platform.h"
#include "qv_regis_format.h"

namespace qv::win32 {

// The DOS error number of a Win32 error code (GetLastError()).  `io_error`
// is given for a device's read or write failure.  The one table of the
// platform.
int DosError(uint32_t win32_error, int io_error = err::kGeneralFailure);

// The handle table of one platform: 16-bit handles of Win32 file handles
// (the lowest free number; a number comes back only after its Close).
// Paths are Windows paths, as callers give them.
class FileTable {
 public:
  FileTable();
  ~FileTable();  // closes what is still open
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  FileHandle Open(const std::string& path, OpenMode mode);
  int Close(FileHandle h);
  int32_t ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size, uint64_t wait);
  int32_t WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                  uint64_t wait);
  int Commit(FileHandle h);
  int32_t FileLength(FileHandle h);
  int Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait);
  int Unlock(FileHandle h, uint32_t offset, uint32_t length);
  // Found by probing with momentary lock requests (Windows lists no other
  // holder's locks): a run of locked bytes counts as one lock, its process
  // is -1.  About 32 probes for each lock found plus twice the logarithm of
  // its length.
  int QueryLocks(FileHandle h, uint32_t offset, uint32_t length, std::vector<LockHolder>* found);
  // See Platform::Replace.  Windows cannot take a name from a file that is
  // open without delete sharing, so the name lacks a file for the moment
  // between two renames; a failure of the second puts the old name back.
  int Replace(FileHandle exclusive, const std::string& replacement, const std::string& backup);
  // The DOS attributes and, where the volume keeps them, the owner, group
  // and access list.
  int CopyAttributes(FileHandle from, FileHandle to);

 private:
  struct OpenFile;
  // The file of `h`; null with kBadHandle for a handle that is not open.
  std::shared_ptr<OpenFile> Get(FileHandle h);
  template <typename Move>
  int32_t Transfer(FileHandle h, uint32_t offset, uint32_t size, bool write, uint64_t wait,
                   Move move);

  HandleSlots<OpenFile> slots_;
};

// Rename and delete, refused (kAccessDenied) while any other handle, of any
// process, has the file open.  A rename never replaces an existing file.
int RenameFile(const std::string& from, const std::string& to);
int RemoveFile(const std::string& path);
// Directory search for one name: see Platform::FindFirst.
bool FindFile(const std::string& path, uint16_t attributes);

}  // namespace qv::win32
