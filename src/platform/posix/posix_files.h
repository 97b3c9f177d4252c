// Files with DOS sharing rules on a POSIX host (internal to the platform).
//
// Every handle is one open file description, so every handle holds its own
// locks: exclusive open file description locks (F_OFD_SETLK) for the regions
// it locks, and a shared lock on one byte far beyond any offset a DOS caller
// can name (the "open" mark), which a rename or delete must take exclusively.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/platform.h"
#include "qv_regis_format.h"

struct stat;

namespace qv::posix {

// The open mark: offsets are 32-bit and lock lengths 32-bit, so no region a
// caller locks, reads or writes reaches 2^33.
inline constexpr off_t kOpenMarkOffset = static_cast<off_t>(format::kOpenMarkOffset);

// The DOS error number of a host errno.  `io_error` is given for EIO (the
// read or write fault of the operation).
int DosError(int host_errno, int io_error = err::kGeneralFailure);

// Whether a filesystem type (statfs f_type) reaches other machines.
bool IsNetworkFilesystem(uint32_t type);

// The handle table of one platform: 16-bit handles of host descriptors.
// Transfers are positional (pread/pwrite).  Waits for another holder's lock
// are kernel-woken (a blocking OFD lock request bounded by a per-thread
// timer) on local filesystems, and poll every millisecond or faster on
// network filesystems, whose blocking waits are unreliable, or where no
// signal is free for the timer.
class FileTable {
 public:
  FileTable();
  ~FileTable();  // closes what is still open
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  FileHandle Open(const std::string& host_path, OpenMode mode);
  int Close(FileHandle h);
  int32_t ReadAt(FileHandle h, uint32_t offset, void* buffer, uint32_t size, uint64_t wait);
  int32_t WriteAt(FileHandle h, uint32_t offset, const void* buffer, uint32_t size,
                  uint64_t wait);
  int Commit(FileHandle h);
  int32_t FileLength(FileHandle h);
  int Lock(FileHandle h, uint32_t offset, uint32_t length, uint64_t wait);
  int Unlock(FileHandle h, uint32_t offset, uint32_t length);
  int QueryLocks(FileHandle h, uint32_t offset, uint32_t length, std::vector<LockHolder>* found);
  // See Platform::Replace; the backup and replacement are host paths.
  int Replace(FileHandle exclusive, const std::string& replacement, const std::string& backup);
  int CopyAttributes(FileHandle from, FileHandle to);

 private:
  struct OpenFile;
  // The file of `h`; null with kBadHandle for a handle that is not open.
  std::shared_ptr<OpenFile> Get(FileHandle h);
  template <typename Move>
  int32_t Transfer(FileHandle h, uint32_t offset, uint32_t size, short type, uint64_t wait,
                   Move move);

  HandleSlots<OpenFile> slots_;
};

// Rename and delete, refused (kAccessDenied) while any other handle, of any
// process, has the file open: another handle of this library holds the open
// mark, and any other descriptor of the host (a file server's, for one) is
// seen by asking for a write lease, where the host grants leases (a local
// filesystem and a file this process owns); where it does not, the open
// mark alone decides.  A rename never replaces an existing file.
int RenameFile(const std::string& from, const std::string& to);
int RemoveFile(const std::string& host_path);

// The DOS attributes of a file: the "user.DOSATTRIB" extended attribute
// ("0xNN" text, as Samba keeps it), 0 when there is none.
uint16_t DosAttributes(const std::string& host_path);
// Directory search for one name: see Platform::FindFirst.
bool FindFile(const std::string& host_path, uint16_t attributes);

// true when open file description locks work between two descriptions of
// one file in the temporary directory.
bool ProbeOfdLocks();

}  // namespace qv::posix
