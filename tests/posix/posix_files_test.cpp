// Files, locks, rename and delete of the POSIX platform, on real files in a
// temporary directory mapped as drive F:, between handles, threads and
// processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "posix_test_support.h"

namespace qv::test {
namespace {

// Each test gets its own temporary directory as drive F: and looks at it from two sides: through
// the platform `p` with DOS paths, and through the host helpers (`HostFile`, `HostNames`), so a
// platform result is never confirmed by the platform alone. Further handles on `p`, threads and
// child processes with a platform of their own play the competing users of a file.
class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  // A file of `size` bytes, byte i holding i % 251.
  void MakeFile(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    // 251 does not divide a power of two, so a transfer from a wrong offset shows up: byte 256
    // holds 5, not the 0 of byte 0.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    // A fatal assertion in a helper leaves only the helper; the calling test runs on with the
    // failure recorded.
    ASSERT_TRUE(PutHostFile(dir / name, bytes));
  }

  // `ASSERT_` macros need a void function, so a failed open is only recorded here and the negative
  // handle goes back to the caller.
  FileHandle OpenFile(PosixPlatform& platform, const char* path) {
    const FileHandle h = platform.Open(path, OpenMode::kExisting);
    EXPECT_GE(h, 0) << path;
    return h;
  }

  // Members are built in this order and destroyed in reverse: `drive` reads `dir.path()`, so `dir`
  // must stand first, and the platform is gone before its directory is.
  TempDir dir;
  ScopedEnv drive{"QV_DRIVE_F", dir.path()};
  PosixPlatform p;  // constructed after the drive is set
};

TEST_F(PosixFiles, OpenReadWriteAtAndLength) {
  const FileHandle h = p.Open("F:\\DATA.BIN", OpenMode::kCreate);
  ASSERT_GE(h, 0);
  EXPECT_EQ(p.FileLength(h), 0);
  EXPECT_EQ(p.WriteAt(h, 0, "0123456789", 10, 0), 10);
  EXPECT_EQ(p.Commit(h), 0);
  EXPECT_EQ(p.FileLength(h), 10);
  char buf[8] = {};
  EXPECT_EQ(p.ReadAt(h, 6, buf, 8, 0), 4);  // a short read at the end
  // Comparing as a C string works because the buffer started as zeros and only 4 of its 8 bytes
  // were filled, so `buf[4]` still ends the text.
  EXPECT_STREQ(buf, "6789");
  EXPECT_EQ(p.ReadAt(h, 10, buf, 8, 0), 0);  // at the end
  EXPECT_EQ(p.ReadAt(h, 20, buf, 8, 0), 0);  // beyond it
  EXPECT_EQ(p.ReadAt(h, 0, buf, 0, 0), 0);
  EXPECT_EQ(p.WriteAt(h, 50, buf, 0, 0), 0) << "a write of 0 bytes changes nothing";
  // Still 10: the empty write at offset 50 must not stretch the file to 50.
  EXPECT_EQ(p.FileLength(h), 10);
  // A write behind the end leaves a gap that reads as zeros.
  EXPECT_EQ(p.WriteAt(h, 12, "AB", 2, 0), 2);
  EXPECT_EQ(p.FileLength(h), 14);
  EXPECT_EQ(p.ReadAt(h, 8, buf, 8, 0), 6);
  // The explicit length 6 keeps the two zero bytes of the gap (offsets 10 and 11); without it the
  // expected string would end after "89".
  EXPECT_EQ(std::string(buf, 6), std::string("89\0\0AB", 6));
  // Nothing reaches past 2^31 - 1.
  EXPECT_EQ(p.ReadAt(h, 0x7FFFFFFF, buf, 2, 0), -1);
  EXPECT_EQ(Errno(), err::kInvalidFunction);
  // The same range fails with a different number for a write than for a read, and the length
  // checked next shows that the file did not grow.
  EXPECT_EQ(p.WriteAt(h, 0x7FFFFFFF, buf, 2, 0), -1);
  EXPECT_EQ(Errno(), err::kDiskFull);
  EXPECT_EQ(p.FileLength(h), 14);
  EXPECT_EQ(p.Close(h), 0);

  // Open-or-create keeps an existing file's content; create-new refuses it.
  const FileHandle again = p.Open("F:\\DATA.BIN", OpenMode::kCreate);
  ASSERT_GE(again, 0);
  EXPECT_EQ(p.FileLength(again), 14);
  EXPECT_EQ(p.Close(again), 0);
  // The lower-case spelling is deliberate: on a case-sensitive host a plain exclusive create would
  // succeed here and leave a second file beside DATA.BIN.
  EXPECT_EQ(p.Open("F:\\data.bin", OpenMode::kCreateNew), -1);
  EXPECT_EQ(Errno(), err::kFileExists);
  EXPECT_EQ(HostFile(dir / "DATA.BIN"), std::string("0123456789\0\0AB", 14));
  const FileHandle fresh = p.Open("F:\\FRESH.BIN", OpenMode::kCreateNew);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(p.FileLength(fresh), 0);
  EXPECT_EQ(p.Close(fresh), 0);
  EXPECT_EQ(p.Open("F:\\GONE.BIN", OpenMode::kExclusive), -1);
  EXPECT_EQ(Errno(), err::kFileNotFound);
  // GONE.BIN is absent, so the failed `kExclusive` open did not create it.
  EXPECT_EQ(HostNames(dir.path()), (std::vector<std::string>{"DATA.BIN", "FRESH.BIN"}));
}

TEST_F(PosixFiles, HostErrorsBecomeDosNumbers) {
  MakeFile("FILE", 4);
  ASSERT_EQ(mkdir((dir / "SUB").c_str(), 0777), 0);
  char buf[4];
  std::vector<LockHolder> found;
  // `error` is the DOS number expected in `Errno()`: 2 file not found, 3 path not found, 5 access
  // denied, 6 invalid handle.
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"missing file", [&] { return p.Open("F:\\MISSING", OpenMode::kExisting); }, 2},
      {"missing directory", [&] { return p.Open("F:\\NODIR\\FILE", OpenMode::kCreate); }, 3},
      {"a file used as directory", [&] { return p.Open("F:\\FILE\\X", OpenMode::kCreate); }, 3},
      {"unmapped drive", [&] { return p.Open("Q:\\FILE", OpenMode::kCreate); }, 3},
      {"directory", [&] { return p.Open("F:\\SUB", OpenMode::kExisting); }, 5},
      {"close of no handle", [&] { return p.Close(77); }, 6},
      {"read of no handle", [&] { return static_cast<int>(p.ReadAt(-1, 0, buf, 4, 0)); }, 6},
      {"write of no handle", [&] { return static_cast<int>(p.WriteAt(3, 0, buf, 4, 0)); }, 6},
      {"lock of no handle", [&] { return p.Lock(5, 0, 1, 1000); }, 6},
      {"unlock of no handle", [&] { return p.Unlock(5, 0, 1); }, 6},
      {"query of no handle", [&] { return p.QueryLocks(5, 0, 0, &found); }, 6},
      {"length of no handle", [&] { return static_cast<int>(p.FileLength(5)); }, 6},
      {"commit of no handle", [&] { return p.Commit(5); }, 6},
      {"replace of no handle", [&] { return p.Replace(5, "F:\\FILE", "F:\\B"); }, 6},
      {"attributes of no handle", [&] { return p.CopyFileAttributes(5, 6); }, 6},
      {"remove of a missing file", [&] { return p.Remove("F:\\MISSING"); }, 2},
      {"rename of a missing file", [&] { return p.Rename("F:\\MISSING", "F:\\B"); }, 2},
      {"rename to an unmapped drive", [&] { return p.Rename("F:\\FILE", "Q:\\B"); }, 3},
      {"remove of a directory", [&] { return p.Remove("F:\\SUB"); }, 5},
  };
  for (const Case& c : cases) {
    // Neighbouring cases often expect the same number, so a value left by the previous case would
    // hide a call that fails without setting one.
    Errno() = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(Errno(), c.error) << c.what;
  }
  // No refused create or rename left anything behind, and FILE and SUB outlived the calls aimed at
  // them.
  EXPECT_EQ(HostNames(dir.path()), (std::vector<std::string>{"FILE", "SUB"}));
  if (geteuid() != 0) {  // permissions do not bind root
    // `kExisting` handles are used for writing as well as reading, so a file with read permission
    // only cannot be opened this way.
    ASSERT_EQ(chmod((dir / "FILE").c_str(), 0444), 0);
    EXPECT_EQ(p.Open("F:\\FILE", OpenMode::kExisting), -1);
    EXPECT_EQ(Errno(), 5);
  }
}

// Another handle's region: reads, writes and locks meet access denied; the
// holder's own work on it goes on.
TEST_F(PosixFiles, LockedRegionRefusesOtherHandlesOfAnotherThread) {
  MakeFile("DB", 400);
  const FileHandle holder = OpenFile(p, "F:\\DB");
  ASSERT_EQ(p.Lock(holder, 100, 50, 0), 0);  // 100..149

  std::thread other([&] {
    char buf[64];
    // The filler shows whether a refused read still copied something, and it is also what a
    // refused write would have put into the file had it gone through.
    std::memset(buf, 'x', sizeof buf);
    const FileHandle h = OpenFile(p, "F:\\DB");
    struct Case {
      uint32_t at;
      uint32_t size;
      bool write;
    } refused[] = {{100, 1, false}, {140, 20, false}, {90, 11, false}, {149, 1, true},
                   {60, 64, true}};
    for (const Case& c : refused) {
      Errno() = 0;
      EXPECT_EQ(c.write ? p.WriteAt(h, c.at, buf, c.size, 0) : p.ReadAt(h, c.at, buf, c.size, 0),
                -1)
          << c.at;
      EXPECT_EQ(Errno(), 5) << c.at;
    }
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(64, 'x')) << "nothing read";
    EXPECT_EQ(p.Lock(h, 120, 10, 0), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(p.ReadAt(h, 0, buf, 64, 0), 64) << "bytes outside the region";
    EXPECT_EQ(p.Lock(h, 150, 10, 0), 0) << "the region next to it";
    EXPECT_EQ(p.Unlock(h, 150, 10), 0);
    EXPECT_EQ(p.Close(h), 0);
  });
  // The holder goes on only after the thread is done, so its lock covers every attempt made above.
  other.join();

  // The holder reads and writes its region; nothing else changed it.
  char buf[50];
  ASSERT_EQ(p.ReadAt(holder, 100, buf, 50, 0), 50);
  // The cast matters where `char` is signed: pattern values from 128 up, reached at offset 128,
  // would otherwise compare as negative.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(static_cast<uint8_t>(buf[i]), (100 + i) % 251);
  EXPECT_EQ(p.WriteAt(holder, 100, "HELD", 4, 0), 4);
  EXPECT_EQ(p.Unlock(holder, 100, 50), 0);

  // Unlocked, the region is anyone's.
  std::thread after([&] {
    const FileHandle h = OpenFile(p, "F:\\DB");
    EXPECT_EQ(p.Lock(h, 100, 50, 0), 0);
    // The handle closes with its lock still on; closing gives the region back.
    EXPECT_EQ(p.Close(h), 0);
  });
  after.join();
  EXPECT_EQ(p.Close(holder), 0);
  EXPECT_EQ(HostFile(dir / "DB")->substr(100, 4), "HELD");
}

// A handle's reads and writes around its own locks never weaken them; its
// locks stay until it unlocks or closes, whatever other handles do.
TEST_F(PosixFiles, OwnLocksSurviveOwnTransfersAndOtherCloses) {
  MakeFile("DB", 100);
  const FileHandle a = OpenFile(p, "F:\\DB");
  const FileHandle b = OpenFile(p, "F:\\DB");
  ASSERT_EQ(p.Lock(a, 0, 10, 0), 0);   // 0..9
  ASSERT_EQ(p.Lock(a, 20, 10, 0), 0);  // 20..29
  ASSERT_EQ(p.Lock(b, 40, 10, 0), 0);  // 40..49

  char buf[45];
  EXPECT_EQ(p.ReadAt(a, 0, buf, 30, 0), 30) << "own regions and the gap between them";
  // Writes back the bytes just read, so the content stays the same while the transfer crosses both
  // of a's regions and the gap.
  EXPECT_EQ(p.WriteAt(a, 0, buf, 30, 0), 30);
  EXPECT_EQ(p.ReadAt(a, 0, buf, 45, 0), -1) << "reaches b's region";
  EXPECT_EQ(Errno(), 5);

  // A third handle of this process opens and closes: a's locks stay.
  const FileHandle c = p.Open("F:\\DB", OpenMode::kExisting);
  ASSERT_GE(c, 0);
  // With plain POSIX record locks, closing any descriptor of a file drops all the locks the
  // process has on it. The probes below would then read a's regions through `b`.
  EXPECT_EQ(p.Close(c), 0);

  // Read through `b`, the probes find the edges of a's locks after all the transfers: 10..19 and
  // 30..39 are free, while 29..30 fails on byte 29 alone.
  struct Probe {
    uint32_t at;
    uint32_t size;
    int32_t result;
  } probes[] = {{5, 1, -1}, {25, 1, -1}, {10, 10, 10}, {29, 2, -1}, {30, 10, 10}};
  for (const Probe& pr : probes) {
    EXPECT_EQ(p.ReadAt(b, pr.at, buf, pr.size, 0), pr.result) << pr.at;
  }

  // SHARE rules for the handle's own locks: no overlap, exact unlocks only.
  EXPECT_EQ(p.Lock(a, 5, 10, 0), -1) << "overlaps its own region";
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.Unlock(a, 0, 5), -1) << "not a region it locked";
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.Unlock(a, 40, 10), -1) << "b's region";
  // In `fcntl` a length of 0 means "to the end of the file". Had it been passed on like that,
  // bytes 5 and up would stay locked and b's read of 0..9 below would fail.
  EXPECT_EQ(p.Lock(a, 5, 0, 0), 0) << "an empty region meets nobody";
  // The exact region can still be unlocked, so the refused partial unlock of 0..4 did not split or
  // drop it.
  EXPECT_EQ(p.Unlock(a, 0, 10), 0);
  EXPECT_EQ(p.ReadAt(b, 0, buf, 10, 0), 10);

  // Closing a drops the rest of its locks.
  EXPECT_EQ(p.Close(a), 0);
  // 20..29 was never unlocked by `a`; only its close can have freed it for `b`.
  EXPECT_EQ(p.Lock(b, 20, 10, 0), 0);
  EXPECT_EQ(p.Close(b), 0);
}

TEST_F(PosixFiles, LockedRegionRefusesAnotherProcess) {
  MakeFile("QV_NWLIC.IDB", 200);
  // The two sides take turns by single letters: L locked, C checks done, U unlocked. The child's
  // return value names the step that failed, and 0 means that all went well.
  Child child([&](const Child::Channel& ch) {
    PosixPlatform own;
    const FileHandle h = own.Open("F:\\QV_NWLIC.IDB", OpenMode::kExisting);
    if (h < 0 || own.Lock(h, 64, 10, 0) != 0) return 1;
    ch.Send('L');
    if (ch.Receive() != 'C') return 2;
    // The holder itself writes and reads its region.
    char buf[10];
    if (own.WriteAt(h, 64, "ABCDEFGHIJ", 10, 0) != 10) return 3;
    if (own.ReadAt(h, 64, buf, 10, 0) != 10) return 4;
    if (own.Unlock(h, 64, 10) != 0) return 5;
    ch.Send('U');
    // The parent sends no further letter, so the child waits here with its handle open. The
    // parent's lock after U therefore succeeds because of the unlock, not because of a close.
    ch.Receive();
    return own.Close(h) == 0 ? 0 : 6;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Receive(), 'L');

  const FileHandle h = OpenFile(p, "F:\\QV_NWLIC.IDB");
  char buf[10];
  // 60..69 overlaps the locked 64..73 from byte 64 on; the write below uses the same range.
  EXPECT_EQ(p.ReadAt(h, 60, buf, 10, 0), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.WriteAt(h, 60, "xxxxxxxxxx", 10, 0), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.Lock(h, 70, 1, 0), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.ReadAt(h, 0, buf, 10, 0), 10);

  child.Send('C');
  ASSERT_EQ(child.Receive(), 'U');
  EXPECT_EQ(p.Lock(h, 64, 10, 0), 0);
  EXPECT_EQ(p.ReadAt(h, 64, buf, 10, 0), 10);
  // The child's bytes, not the x's of the refused write, and visible through a handle that was
  // opened before they were written.
  EXPECT_EQ(std::string(buf, 10), "ABCDEFGHIJ");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(p.Close(h), 0);
}

TEST_F(PosixFiles, RenameAndRemoveRefusedWhileAnotherHandleHasTheFileOpen) {
  MakeFile("QV_NWLIC.IDB", 300);
  const std::string before = *HostFile(dir / "QV_NWLIC.IDB");
  {
    // The child only holds the file open, without any lock: an open handle alone must block rename
    // and remove.
    Child child([&](const Child::Channel& ch) {
      PosixPlatform own;
      const FileHandle h = own.Open("F:\\QV_NWLIC.IDB", OpenMode::kExisting);
      if (h < 0) return 1;
      ch.Send('O');
      ch.Receive();
      return own.Close(h) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Receive(), 'O');
    EXPECT_EQ(p.Rename("F:\\QV_NWLIC.IDB", "F:\\QV_NWLIC.BAK"), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(p.Remove("F:\\QV_NWLIC.IDB"), -1);
    EXPECT_EQ(Errno(), 5);
    EXPECT_EQ(HostNames(dir.path()), std::vector<std::string>{"QV_NWLIC.IDB"});
    EXPECT_EQ(HostFile(dir / "QV_NWLIC.IDB"), before);
    // The child has closed its handle and ended by now, so the refusals that follow come from this
    // process's own handle.
    EXPECT_EQ(child.Wait(), 0);
  }

  // Another handle of this process counts the same.
  const FileHandle h = p.Open("F:\\qv_nwlic.idb", OpenMode::kExisting);
  ASSERT_GE(h, 0);
  EXPECT_EQ(p.Rename("F:\\QV_NWLIC.IDB", "F:\\QV_NWLIC.BAK"), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(p.Remove("F:\\QV_NWLIC.IDB"), -1);
  EXPECT_EQ(p.Close(h), 0);

  // Nobody holds it: the rename goes through, but never over another file.
  ASSERT_EQ(p.Rename("F:\\QV_NWLIC.IDB", "F:\\QV_NWLIC.BAK"), 0);
  EXPECT_EQ(HostNames(dir.path()), std::vector<std::string>{"QV_NWLIC.BAK"});
  EXPECT_EQ(HostFile(dir / "QV_NWLIC.BAK"), before);
  MakeFile("OTHER", 3);
  // The host's `rename` would silently replace the target. It must be refused even though the
  // target is spelled in another case, with both files left as they were.
  EXPECT_EQ(p.Rename("F:\\OTHER", "F:\\qv_nwlic.bak"), -1);
  EXPECT_EQ(Errno(), 5);
  EXPECT_EQ(HostFile(dir / "QV_NWLIC.BAK"), before);
  EXPECT_EQ(HostFile(dir / "OTHER")->size(), 3u);
  ASSERT_EQ(mkdir((dir / "SUB").c_str(), 0777), 0);
  // The directory is found as SUB although given as `sub`, while the new name MOVED is kept as
  // written.
  EXPECT_EQ(p.Rename("F:\\OTHER", "F:\\sub\\MOVED"), 0);
  EXPECT_EQ(HostNames(dir / "SUB"), std::vector<std::string>{"MOVED"});
  EXPECT_EQ(p.Remove("F:\\QV_NWLIC.BAK"), 0);
  EXPECT_EQ(HostNames(dir.path()), std::vector<std::string>{"SUB"});
}

TEST_F(PosixFiles, NamesMatchWithoutRegardToCase) {
  const FileHandle h = p.Open("F:\\QV_NWLIC.bak", OpenMode::kCreate);
  ASSERT_GE(h, 0);
  ASSERT_EQ(p.WriteAt(h, 0, "backup", 6, 0), 6);
  ASSERT_EQ(p.Close(h), 0);

  const FileHandle same = p.Open("F:\\QV_NWLIC.BAK", OpenMode::kExisting);
  ASSERT_GE(same, 0);
  char buf[6];
  EXPECT_EQ(p.ReadAt(same, 0, buf, 6, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "backup");
  ASSERT_EQ(p.Close(same), 0);
  // Drive letter, slash and name all differ from the first open, yet `kCreate` must reach the same
  // file; length 0 would mean that a new one was made.
  const FileHandle created = p.Open("f:/Qv_Nwlic.Bak", OpenMode::kCreate);
  ASSERT_GE(created, 0);
  EXPECT_EQ(p.FileLength(created), 6) << "no second file";
  ASSERT_EQ(p.Close(created), 0);
  EXPECT_TRUE(p.FindFirst("F:\\qv_nwlic.BAK", attr::kArchive));
  EXPECT_EQ(HostNames(dir.path()), std::vector<std::string>{"QV_NWLIC.bak"});

  // Directories too; a new file in them keeps the name as given.
  ASSERT_EQ(mkdir((dir / "Qv").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir / "Qv/PcSetup").c_str(), 0777), 0);
  const FileHandle inner = p.Open("F:\\QV\\PCSETUP\\New.Ini", OpenMode::kCreate);
  ASSERT_GE(inner, 0);
  ASSERT_EQ(p.Close(inner), 0);
  // The file went into the existing Qv/PcSetup, although the path named its directories in
  // capitals.
  EXPECT_EQ(HostNames(dir / "Qv/PcSetup"), std::vector<std::string>{"New.Ini"});

  EXPECT_EQ(p.Remove("F:\\QV_NWLIC.BAK"), 0);
  EXPECT_FALSE(p.FindFirst("F:\\QV_NWLIC.bak", attr::kArchive));
}

TEST_F(PosixFiles, FindFirstHonoursDosAttributes) {
  MakeFile("PLAIN", 1);
  ASSERT_EQ(mkdir((dir / "DIR").c_str(), 0777), 0);
  // Hidden, system and directory entries are found only when `asked` contains their bit, while
  // read-only and archive never keep an entry out. Thus "0x22" (hidden and archive) is missed by a
  // search without `kHidden`, and text that is no number counts as no attributes.
  struct Case {
    const char* name;
    const char* attribute;  // user.DOSATTRIB, null: none
    uint16_t asked;
    bool found;
  } cases[] = {
      {"PLAIN", nullptr, attr::kReadOnly | attr::kArchive, true},
      {"PLAIN", nullptr, attr::kNormal, true},
      {"DIR", nullptr, attr::kArchive, false},
      {"DIR", nullptr, attr::kDirectory, true},
      {"HIDDEN", "0x22", attr::kReadOnly | attr::kArchive, false},
      {"HIDDEN", "0x22", attr::kHidden, true},
      {"SYSTEM", "0x4", attr::kArchive | attr::kHidden, false},
      {"SYSTEM", "0x4", attr::kSystem, true},
      {"ARCHIVE", "0x20", attr::kReadOnly | attr::kArchive, true},
      {"READONLY", "0X21", attr::kNormal, true},
      {"GARBAGE", "hidden", attr::kNormal, true},
      {"MISSING", nullptr, 0xFF, false},
  };
  for (const Case& c : cases) {
    // Cases without an attribute use PLAIN and DIR from above; MISSING is not created, so even a
    // search with all bits set must fail.
    if (c.attribute != nullptr) {
      MakeFile(c.name, 1);
      // Samba stores the text with its NUL.
      if (setxattr((dir / c.name).c_str(), "user.DOSATTRIB", c.attribute,
                   std::strlen(c.attribute) + 1, 0) != 0) {
        // Skipping ends the whole test, but the PLAIN and DIR cases come first in the table and
        // have been checked by then.
        GTEST_SKIP() << "this filesystem keeps no user extended attributes";
      }
    }
    EXPECT_EQ(p.FindFirst(("F:\\" + std::string(c.name)).c_str(), c.asked), c.found)
        << c.name << " asked " << c.asked;
  }
}

TEST_F(PosixFiles, ShareIsInstalledWhereLocksWork) { EXPECT_TRUE(p.ShareInstalled()); }

}  // namespace
}  // namespace qv::test
