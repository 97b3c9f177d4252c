// The library on a directory that a real Samba server shares, beside an SMB 3
// client as the other workstation: byte-range locks in both directions on the
// header, the index, a profile slot and a record; a database created here read
// back through SMB; and the open-file rule across the two.
//
// smbd serves the share section of docs/samba.md, exactly as written there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "../posix/posix_test_support.h"
#include "frame/frame.h"
#include "platform/posix/posix_platform.h"
#include "qv_regis.h"
#include "samba_support.h"

namespace qv::test {
namespace {

constexpr char kInUsePrompt[] =
    "The Quorvale User Database is in use.  You can\n"
    "retry the operation now or you can rerun this\n"
    "program later.  Do you Want to retry Now?\n";
constexpr char kReadFailed[] = "Could not read from the Quorvale NetWork User Database. (errno=5)";
constexpr uint16_t kPromptStyle = QV_MB_YESNO | QV_MB_ICONQUESTION | QV_MB_TASKMODAL;

// The database of every test: 5 index entries, the Default profile in slot 0
// and one installation, whose record is the first of the record area.
constexpr int16_t kEntries = 5;
constexpr int32_t kIndexOffset = 64;
constexpr int32_t kSlotOffset = 64 + 10 * kEntries;        // 114
constexpr int32_t kRecordOffset = kSlotOffset + 64 * 310;  // 19954
constexpr char kMachine[] = "PC-SMB-ONE";
constexpr char kDbPath[] = "QV\\QV_NWLIC.IDB";  // on the share

struct Box {
  std::string text;
  std::string caption;
  uint16_t style;
};

// Every box the library shows, answered No (or OK) and recorded.
struct Boxes {
  std::vector<Box> shown;
  static int16_t Answer(void* context, const char* text, const char* caption, uint16_t style) {
    static_cast<Boxes*>(context)->shown.push_back({text, caption, style});
    return (style & 0x0F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
  }
};

struct Region {
  const char* name;
  int32_t offset;
  uint32_t length;
};

const Region kRegions[] = {
    {"header", 0, 64},
    {"index", kIndexOffset, 10 * kEntries},
    {"profile_slot", kSlotOffset, 310},
    {"record", kRecordOffset, 384},
};

// Test names and failure messages show a case by its name.
void PrintTo(const Region& r, std::ostream* os) { *os << r.name; }

std::string RegionName(const ::testing::TestParamInfo<Region>& info) { return info.param.name; }

// A test's share, its smbd, the library on the shared directory (as drive F:)
// and a connected SMB client.
class SambaShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = SambaServer::Unavailable(); !why.empty()) {
      GTEST_SKIP() << "Samba interop not tested: " << why;
    }
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir(share().c_str(), 0777), 0);
    ASSERT_EQ(mkdir((share() + "/QV").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "smbd").c_str(), 0700), 0);
    std::string why;
    if (!server.Start(dir / "smbd", ShareSection(), &why)) {
      GTEST_SKIP() << "Samba interop not tested: smbd cannot start here: " << why;
    }
    LibraryStart(p);
    QV_SET_MESSAGE_HANDLER(&Boxes::Answer, &boxes);
    ASSERT_EQ(INSTALL_NETWORK_DB("F:\\QV", kEntries), 1);
    ASSERT_EQ(INSTALL_SINGLE_USER(kMachine, "the first record"), 1);
    // Registering points the database directory at the library's own
    // directory, which is not on the share here: later opens need it set.
    SET_DB_DIR("F:\\QV");
    ASSERT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
    ASSERT_TRUE(peer.Start(QV_SMB_PEER));
    ASSERT_EQ(peer("connect 127.0.0.1 " + std::to_string(server.port()) + " " + server.user() +
                   " " + SambaServer::kPassword + " qvdata"),
              "OK 300")
        << server.log();
  }
  void TearDown() override {
    peer.Stop();
    WEP(0);
    LibraryStart(DefaultPlatform());  // the module outlives this test's platform
    server.Stop();
  }

  // The share section smbd serves; variants of the documented one override it.
  virtual std::string ShareSection() { return DocumentedShareSection(QV_SAMBA_NOTES, share()); }

  std::string share() const { return dir / "share"; }
  std::string db() const { return dir / "share/QV/QV_NWLIC.IDB"; }

  // The SMB client's handle on the database, opened for reading and writing
  // and shared with everyone, as a workstation opens it.
  std::string OpenOnPeer() {
    const std::string answer = peer(std::string("open ") + kDbPath + " rw rwd none");
    EXPECT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    return answer.substr(3, answer.find(' ', 3) - 3);
  }

  // Our own lock and unlock, through the task's handle as the library locks.
  int16_t OurLock(const Region& r) {
    ExportScope scope;
    if (EnsureDbOpen() != 1) return -1;
    return LockRegion(GetTaskDbHandle(), r.offset, r.length);
  }
  int16_t OurUnlock(const Region& r) {
    ExportScope scope;
    return UnlockRegion(GetTaskDbHandle(), r.offset, r.length);
  }
  // Our read of the region: 1 when read, -1 when refused, with the error
  // number in `error`, the bytes in `bytes`.
  int16_t OurRead(const Region& r, int* error, std::string* bytes) {
    ExportScope scope;
    if (EnsureDbOpen() != 1) return -2;
    const FileHandle h = GetTaskDbHandle();
    std::string buf(r.length, '\0');
    Errno() = 0;
    const int32_t got = CheckedReadAt(h, r.offset, buf.data(), r.length);
    const int16_t result = got < 0 ? -1 : 1;
    *error = Errno();
    *bytes = buf;
    return result;
  }

  std::string HostBytes(const Region& r) const {
    const auto file = HostFile(db());
    if (!file || file->size() < r.offset + r.length) return "";
    return file->substr(r.offset, r.length);
  }

  TempDir dir;
  ScopedEnv drive{"QV_DRIVE_F", dir / "share"};
  PosixPlatform p;  // constructed after the drive is set
  Boxes boxes;
  SambaServer server;
  SmbPeer peer;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ---- locks, each direction, on each area of the file ---------------------------

class SambaRegion : public SambaShare, public ::testing::WithParamInterface<Region> {};

TEST_P(SambaRegion, OurLockRefusesTheSmbClientsLockReadAndWrite) {
  const Region r = GetParam();
  const std::string h = OpenOnPeer();
  const std::string before = HostBytes(r);
  ASSERT_EQ(before.size(), r.length);
  const std::string where = " " + std::to_string(r.offset) + " ";
  const std::string last = " " + std::to_string(r.offset + r.length - 1) + " 1";
  // A byte beside the region, which stays free.
  const int32_t beside = r.offset == 0 ? static_cast<int32_t>(r.length) : r.offset - 1;

  ASSERT_EQ(OurLock(r), 1);
  EXPECT_EQ(peer("lock " + h + where + std::to_string(r.length)), "ERR STATUS_LOCK_NOT_GRANTED");
  EXPECT_EQ(peer("lock " + h + last), "ERR STATUS_LOCK_NOT_GRANTED") << "its last byte";
  EXPECT_EQ(peer("read " + h + where + std::to_string(r.length)), "ERR STATUS_FILE_LOCK_CONFLICT");
  EXPECT_EQ(peer("read " + h + last), "ERR STATUS_FILE_LOCK_CONFLICT");
  EXPECT_EQ(peer("write " + h + where + "5858585858"), "ERR STATUS_FILE_LOCK_CONFLICT");
  EXPECT_EQ(peer("write " + h + last.substr(0, last.size() - 1) + "58"),
            "ERR STATUS_FILE_LOCK_CONFLICT");
  EXPECT_EQ(HostBytes(r), before) << "the refused writes changed nothing";
  // Outside the region the client works as usual.
  const std::string beside_byte = Hex(HostBytes({"", beside, 1}));
  EXPECT_EQ(peer("read " + h + " " + std::to_string(beside) + " 1"), "OK " + beside_byte);
  EXPECT_EQ(peer("lock " + h + " " + std::to_string(beside) + " 1"), "OK");
  EXPECT_EQ(peer("unlock " + h + " " + std::to_string(beside) + " 1"), "OK");

  ASSERT_EQ(OurUnlock(r), 1);
  EXPECT_EQ(peer("lock " + h + where + std::to_string(r.length)), "OK");
  EXPECT_EQ(peer("read " + h + where + std::to_string(r.length)), "OK " + Hex(before));
  EXPECT_EQ(peer("unlock " + h + where + std::to_string(r.length)), "OK");
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_P(SambaRegion, SmbClientsLockRefusesOurReadWithErrno5AndThePrompt) {
  const Region r = GetParam();
  const std::string h = OpenOnPeer();
  const std::string where = " " + std::to_string(r.offset) + " " + std::to_string(r.length);
  ASSERT_EQ(peer("lock " + h + where), "OK");

  int error = 0;
  std::string bytes;
  EXPECT_EQ(OurRead(r, &error, &bytes), -1);
  EXPECT_EQ(error, 5);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, kInUsePrompt);
  EXPECT_EQ(boxes.shown[0].caption, "Quorvale Database Error");
  EXPECT_EQ(boxes.shown[0].style, kPromptStyle);
  // The client that holds the lock reads and writes its range.
  EXPECT_EQ(peer("read " + h + where), "OK " + Hex(HostBytes(r)));

  ASSERT_EQ(peer("unlock " + h + where), "OK");
  EXPECT_EQ(OurRead(r, &error, &bytes), 1);
  EXPECT_EQ(bytes, HostBytes(r));
  EXPECT_EQ(boxes.shown.size(), 1u);
}

// A client's lock request that may wait (as Windows programs ask) waits on
// our lock and is granted once we unlock.
TEST_P(SambaRegion, SmbClientsWaitingLockIsGrantedWhenWeUnlock) {
  const Region r = GetParam();
  const std::string h = OpenOnPeer();
  const std::string where = " " + std::to_string(r.offset) + " " + std::to_string(r.length);
  ASSERT_EQ(OurLock(r), 1);
  ASSERT_TRUE(peer.Send("waitlock " + h + where));
  EXPECT_FALSE(peer.AnswerWithin(300)) << "the request waits in smbd";
  ASSERT_EQ(OurUnlock(r), 1);
  EXPECT_EQ(peer.Answer(), "OK");
  // Now the client holds it: our lock request meets it.
  int error = 0;
  std::string bytes;
  EXPECT_EQ(OurRead(r, &error, &bytes), -1);
  EXPECT_EQ(error, 5);
  EXPECT_EQ(peer("unlock " + h + where), "OK");
}

// The library's own changes of a range that the SMB client holds.  Those that
// lock before they read wait through their ten lock attempts, ask whether to
// retry and give up on No; an installation update reads its record before it
// locks it, so it meets the client's lock at once and says it could not read.
// Once the client lets go the same change goes through.
TEST_P(SambaRegion, SmbClientsLockMakesOurChangeWaitAndPrompt) {
  const Region r = GetParam();
  const std::string name = r.name;
  ProfileRecord profile{};
  std::memcpy(&profile, GET_PROFILE("Default"), sizeof profile);
  InstallRecord install{};
  std::memcpy(&install, GET_INSTALL(kMachine, 0), sizeof install);
  // The header's lock as the counters take it, the index's as a new
  // installation takes it, a profile update, an installation update.
  std::function<int16_t()> change;
  int error = 36;  // the lock attempts ran out
  std::vector<std::string> texts = {kInUsePrompt};
  if (name == "header") change = [&] { return OurLock(r); };
  if (name == "index") change = [&] { return INSTALL_SINGLE_USER("PC-SMB-TWO", ""); };
  if (name == "profile_slot") change = [&] { return UPDATE_PROFILE(&profile); };
  if (name == "record") {
    change = [&] { return UPDATE_INSTALL(&install); };
    error = 5;
    texts.push_back(kReadFailed);
  }
  ASSERT_TRUE(change);
  const auto before = HostFile(db());

  const std::string h = OpenOnPeer();
  const std::string where = " " + std::to_string(r.offset) + " " + std::to_string(r.length);
  ASSERT_EQ(peer("lock " + h + where), "OK");
  EXPECT_EQ(change(), 0);
  EXPECT_EQ(Errno(), error);
  std::vector<std::string> shown;
  for (const Box& box : boxes.shown) shown.push_back(box.text);
  EXPECT_EQ(shown, texts);
  ASSERT_FALSE(boxes.shown.empty());
  EXPECT_EQ(boxes.shown[0].caption, "Quorvale Database Error");
  EXPECT_EQ(boxes.shown[0].style, kPromptStyle);
  EXPECT_TRUE(HostFile(db()) == before) << "nothing was written";

  ASSERT_EQ(peer("unlock " + h + where), "OK");
  boxes.shown.clear();
  EXPECT_EQ(change(), 1) << "the same change once the client has let go";
  if (name == "header") {
    EXPECT_EQ(OurUnlock(r), 1);
  }
  EXPECT_TRUE(boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Areas, SambaRegion, ::testing::ValuesIn(kRegions), RegionName);

// ---- the file through SMB ---------------------------------------------------------

TEST_F(SambaShare, DatabaseCreatedHereReadsBackThroughSmbByteForByte) {
  ProfileRecord second{};
  std::strcpy(second.name, "Second");
  std::strcpy(second.description, "added before the read-back");
  ASSERT_EQ(ADD_PROFILE(&second), 1);
  const auto file = HostFile(db());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), static_cast<size_t>(kRecordOffset + 384));

  const std::string h = OpenOnPeer();
  EXPECT_EQ(peer("size " + h), "OK " + std::to_string(file->size()));
  std::string through_smb;
  for (size_t at = 0; at < file->size(); at += 4096) {
    const std::string answer = peer("read " + h + " " + std::to_string(at) + " 4096");
    ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    through_smb += answer.substr(3);
  }
  EXPECT_EQ(through_smb, Hex(*file));
  EXPECT_EQ(through_smb.substr(0, 8), "070a4404") << "the header's first mark";
  EXPECT_EQ(peer("close " + h), "OK");
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(SambaShare, SmbClientsChangeUnderItsLockIsWhatWeReadNext) {
  const std::string h = OpenOnPeer();
  const std::string remarks = std::to_string(kRecordOffset + 40);
  ASSERT_EQ(peer("lock " + h + " " + std::to_string(kRecordOffset) + " 384"), "OK");
  ASSERT_EQ(peer("write " + h + " " + remarks + " " + Hex(std::string("from SMB", 9))), "OK 9");
  ASSERT_EQ(peer("unlock " + h + " " + std::to_string(kRecordOffset) + " 384"), "OK");
  const InstallRecord* record = GET_INSTALL(kMachine, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->remarks, "from SMB");
  EXPECT_TRUE(boxes.shown.empty());
}

// ---- the open-file rule across Samba -----------------------------------------------
//
// A rebuild puts a new file in place of the old one; a client whose handle
// is still open would go on writing to the old file.  The library refuses a
// rebuild and a delete while any process on the server, smbd included, has
// the file open: it asks the kernel for a write lease, which is granted only
// while no other descriptor of the file is open.

// Whether any other descriptor of the file is open on this machine: a write
// lease is granted only when none is.  0 free, 1 open elsewhere, -1 unknown.
int OpenElsewhere(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = -1;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    result = 0;
    fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN) {
    result = 1;
  }
  close(fd);
  return result;
}

// What a check for other opens on the server sees: an SMB client's open is
// smbd's descriptor, there from the client's CREATE to its CLOSE.
TEST_F(SambaShare, TheServerSeesAnSmbOpenAsAnOpenDescriptor) {
  TERMINATE();
  ASSERT_EQ(OpenElsewhere(db()), 0) << "nobody has the file open";
  const std::string h = OpenOnPeer();
  EXPECT_EQ(OpenElsewhere(db()), 1) << "smbd holds it for the client";
  EXPECT_EQ(peer("close " + h), "OK");
  EXPECT_EQ(OpenElsewhere(db()), 0) << "smbd let go at the client's close";
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(OpenElsewhere(db()), 1) << "the library's own handle counts too";
}

// Samba keeps SMB share modes to itself: a client's open that denies every
// other open keeps out other SMB clients but not the library, and the
// library's open does not keep out such a client.
TEST_F(SambaShare, SmbShareModesDoNotReachTheLibrary) {
  TERMINATE();
  const std::string h = peer(std::string("open ") + kDbPath + " rw - none");
  ASSERT_EQ(h.rfind("OK ", 0), 0u) << h;
  SmbPeer other;
  ASSERT_TRUE(other.Start(QV_SMB_PEER));
  ASSERT_EQ(other("connect 127.0.0.1 " + std::to_string(server.port()) + " " + server.user() + " " +
                  SambaServer::kPassword + " qvdata"),
            "OK 300");
  EXPECT_EQ(other(std::string("open ") + kDbPath + " r rwd none"), "ERR STATUS_SHARING_VIOLATION");
  ControlInfo info{};
  EXPECT_EQ(GET_CONTROL_INFO(&info), 1) << "the library opens a file a client holds deny-all";
  EXPECT_EQ(peer("close " + h.substr(3, h.find(' ', 3) - 3)), "OK");
  const std::string again = peer(std::string("open ") + kDbPath + " rw - none");
  EXPECT_EQ(again.rfind("OK ", 0), 0u) << again << ": deny-all while the library has it open";
  EXPECT_TRUE(boxes.shown.empty());
}

// Once the client has closed the file, smbd holds no descriptor of it, and a
// rebuild and a delete go through.
TEST_F(SambaShare, RebuildAndDeleteGoThroughOnceTheSmbClientHasClosed) {
  const std::string h = OpenOnPeer();
  EXPECT_EQ(peer("read " + h + " 0 4"), "OK 070a4404");
  EXPECT_EQ(peer("close " + h), "OK");
  EXPECT_EQ(INSTALL_NETWORK_DB("F:\\QV", 3), 1);
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(info.index_entries, kEntries + 3);
  const std::string again = OpenOnPeer();
  EXPECT_EQ(peer("size " + again), "OK " + std::to_string(kRecordOffset + 30 + 384));
  EXPECT_EQ(peer("close " + again), "OK");
  EXPECT_EQ(UNINSTALL_NETWORK_DB("F:\\QV"), 1);
  EXPECT_FALSE(HostFile(db()));
  EXPECT_TRUE(boxes.shown.empty());
}

// The file server holds a descriptor of the file for the client: a rebuild
// and a delete are refused as long as it does.
TEST_F(SambaShare, RebuildIsRefusedWhileAnSmbClientHasTheDatabaseOpen) {
  const std::string h = OpenOnPeer();
  const auto before = HostFile(db());
  ASSERT_TRUE(before);
  boxes.shown.clear();
  EXPECT_EQ(INSTALL_NETWORK_DB("F:\\QV", 3), 0);
  EXPECT_TRUE(HostFile(db()) == before) << "the database was rewritten under the client";
  EXPECT_FALSE(HostFile(dir / "share/QV/QV_NWLIC.BAK")) << "the file was renamed away";
  EXPECT_FALSE(boxes.shown.empty()) << "the refusal is reported";
  // The client's handle is still the database's.
  EXPECT_EQ(peer("size " + h), "OK " + std::to_string(before->size()));
}

TEST_F(SambaShare, DeleteIsRefusedWhileAnSmbClientHasTheDatabaseOpen) {
  const std::string h = OpenOnPeer();
  const auto before = HostFile(db());
  ASSERT_TRUE(before);
  EXPECT_EQ(UNINSTALL_NETWORK_DB("F:\\QV"), 0);
  EXPECT_TRUE(HostFile(db()) == before) << "the database was deleted under the client";
  EXPECT_EQ(peer("size " + h), "OK " + std::to_string(before->size()));
}

// ---- what each share setting does ---------------------------------------------------
//
// The documented section with one or more settings changed.  For each, the
// client opens the database asking for an oplock, then the library opens it;
// while we lock a profile slot the client reads, writes and locks inside it;
// while the client locks it we read it.  The row is the measured outcome, in
// the words of the table in docs/samba.md.

struct SettingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  const char* oplock;    // asked for by the client
  const char* measured;  // oplock granted, our open, client read/write/lock, our read
};

const SettingCase kSettingCases[] = {
    {"documented",
     {},
     "batch",
     "oplock=none open=ok read=STATUS_FILE_LOCK_CONFLICT write=STATUS_FILE_LOCK_CONFLICT "
     "lock=STATUS_LOCK_NOT_GRANTED ours=errno5"},
    {"samba_defaults",
     {{"oplocks", "yes"}, {"level2 oplocks", "yes"}, {"strict locking", "auto"}},
     "batch",
     "oplock=batch open=ok read=OK write=OK lock=STATUS_LOCK_NOT_GRANTED ours=errno5"},
    {"oplocks_with_strict_locking",
     {{"oplocks", "yes"}, {"level2 oplocks", "yes"}},
     "batch",
     "oplock=batch open=ok read=STATUS_FILE_LOCK_CONFLICT write=STATUS_FILE_LOCK_CONFLICT "
     "lock=STATUS_LOCK_NOT_GRANTED ours=errno5"},
    {"level2_oplock",
     {{"oplocks", "yes"}, {"level2 oplocks", "yes"}, {"strict locking", "auto"}},
     "level2",
     "oplock=level2 open=ok read=OK write=STATUS_FILE_LOCK_CONFLICT lock=STATUS_LOCK_NOT_GRANTED "
     "ours=errno5"},
    {"strict_locking_auto",
     {{"strict locking", "auto"}},
     "batch",
     "oplock=none open=ok read=STATUS_FILE_LOCK_CONFLICT write=STATUS_FILE_LOCK_CONFLICT "
     "lock=STATUS_LOCK_NOT_GRANTED ours=errno5"},
    {"strict_locking_no",
     {{"strict locking", "no"}},
     "batch",
     "oplock=none open=ok read=OK write=OK lock=STATUS_LOCK_NOT_GRANTED ours=errno5"},
    {"posix_locking_no",
     {{"posix locking", "no"}},
     "batch",
     "oplock=none open=ok read=OK write=OK lock=OK ours=read"},
    {"kernel_oplocks",
     {{"oplocks", "yes"}, {"level2 oplocks", "yes"}, {"kernel oplocks", "yes"}},
     "batch",
     "oplock=batch open=errno5"},
    {"veto_oplock_files",
     {{"oplocks", "yes"},
      {"level2 oplocks", "yes"},
      {"strict locking", "auto"},
      {"veto oplock files", "/QV_NWLIC.IDB/"}},
     "batch",
     "oplock=none open=ok read=STATUS_FILE_LOCK_CONFLICT write=STATUS_FILE_LOCK_CONFLICT "
     "lock=STATUS_LOCK_NOT_GRANTED ours=errno5"},
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class SambaSetting : public SambaShare, public ::testing::WithParamInterface<SettingCase> {
 protected:
  std::string ShareSection() override {
    std::string section = SambaShare::ShareSection();
    for (const auto& [key, value] : GetParam().settings) section = WithSetting(section, key, value);
    return section;
  }
};

std::string Status(const std::string& answer) {
  return answer.rfind("OK", 0) == 0 ? "OK" : answer.substr(answer.find(' ') + 1);
}

TEST_P(SambaSetting, MeasuredExclusion) {
  const SettingCase& c = GetParam();
  const Region slot = kRegions[2];
  const std::string where = " " + std::to_string(slot.offset) + " " + std::to_string(slot.length);
  TERMINATE();  // the library lets go of the file; the client opens it first

  const std::string opened = peer(std::string("open ") + kDbPath + " rw rwd " + c.oplock);
  ASSERT_EQ(opened.rfind("OK ", 0), 0u) << opened;
  const std::string h = opened.substr(3, opened.find(' ', 3) - 3);
  std::string measured = "oplock=" + opened.substr(opened.rfind(' ') + 1);

  ControlInfo info{};
  if (GET_CONTROL_INFO(&info) != 1) {
    // The library's open met the client's oplock.
    ASSERT_FALSE(boxes.shown.empty());
    EXPECT_EQ(boxes.shown[0].text, "Cannot open Quorvale installation DataBase (errno=5)");
    measured += " open=errno" + std::to_string(Errno() == 5 ? 5 : Errno());
  } else {
    measured += " open=ok";
    ASSERT_EQ(OurLock(slot), 1);
    measured += " read=" + Status(peer("read " + h + where));
    measured += " write=" + Status(peer("write " + h + " " + std::to_string(slot.offset) + " 58"));
    measured += " lock=" + Status(peer("lock " + h + where));
    peer("unlock " + h + where);  // where the lock was granted
    ASSERT_EQ(OurUnlock(slot), 1);
    ASSERT_EQ(peer("lock " + h + where), "OK");
    int error = 0;
    std::string bytes;
    const int16_t read = OurRead(slot, &error, &bytes);
    measured += read == 1 ? " ours=read" : " ours=errno" + std::to_string(error);
    EXPECT_EQ(peer("unlock " + h + where), "OK");
  }
  RecordProperty("measured", measured);
  EXPECT_EQ(measured, c.measured);
}

std::string SettingName(const ::testing::TestParamInfo<SettingCase>& info) {
  return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Shares, SambaSetting, ::testing::ValuesIn(kSettingCases), SettingName);

// ---- an SMB client's rename and delete of the file we hold open ---------------------
//
// Samba decides a rename or delete on its own records of SMB opens; the
// library's open mark is a byte-range lock, which Samba does not consult for
// either.  The kernel offers no hold that a process with the file open for
// writing can keep against them: a read lease is refused while a writer is
// open, and a rename or an unlink breaks only NFS delegations.  Measured with
// the share modes and oplocks of the kernel as well: nothing stops the client.
// docs/samba.md makes this an operating rule and qvadmin warns about it.

struct RenameCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  bool opens_refused;  // every SMB open fails, of any file
};

const RenameCase kRenameCases[] = {
    {"documented", {}, false},
    // On this kernel smbd's share-mode flock is refused, and smbd then refuses
    // every open: the share is unusable, not protected.
    {"kernel_share_modes", {{"kernel share modes", "yes"}}, true},
    {"kernel_oplocks", {{"oplocks", "yes"}, {"kernel oplocks", "yes"}}, false},
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class SambaRename : public SambaShare, public ::testing::WithParamInterface<RenameCase> {
 protected:
  std::string ShareSection() override {
    std::string section = SambaShare::ShareSection();
    for (const auto& [key, value] : GetParam().settings) section = WithSetting(section, key, value);
    return section;
  }
};

TEST_P(SambaRename, NothingWeHoldStopsAnSmbClientsRenameOrDelete) {
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);  // the library holds the file open
  // No lease either: the library's own handle is open for writing.
  const int fd = open(db().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fd);
  ASSERT_TRUE(PutHostFile(share() + "/QV/OTHER.BIN", "only the client uses this file"));
  if (GetParam().opens_refused) {
    EXPECT_EQ(peer("open QV\\OTHER.BIN r rwd none"), "ERR STATUS_SHARING_VIOLATION");
    EXPECT_EQ(peer(std::string("open ") + kDbPath + " rwd rwd none"),
              "ERR STATUS_SHARING_VIOLATION");
    return;
  }
  EXPECT_EQ(peer("open QV\\OTHER.BIN r rwd none").rfind("OK ", 0), 0u);

  const std::string opened = peer(std::string("open ") + kDbPath + " rwd rwd none");
  ASSERT_EQ(opened.rfind("OK ", 0), 0u) << opened;
  const std::string h = opened.substr(3, opened.find(' ', 3) - 3);
  EXPECT_EQ(peer("rename " + h + " QV\\MOVED.IDB"), "OK");
  EXPECT_EQ(peer("close " + h), "OK");
  EXPECT_FALSE(HostFile(db())) << "renamed away under our open handle";
  EXPECT_TRUE(HostFile(dir / "share/QV/MOVED.IDB"));

  const std::string again = peer("open QV\\MOVED.IDB rwd rwd none");
  ASSERT_EQ(again.rfind("OK ", 0), 0u) << again;
  const std::string g = again.substr(3, again.find(' ', 3) - 3);
  EXPECT_EQ(peer("delete " + g), "OK");
  EXPECT_EQ(peer("close " + g), "OK");
  EXPECT_FALSE(HostFile(dir / "share/QV/MOVED.IDB")) << "deleted under our open handle";
  // Our handle goes on working on a file that no longer has a name.
  EXPECT_EQ(GET_CONTROL_INFO(&info), 1);
}

std::string RenameName(const ::testing::TestParamInfo<RenameCase>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Shares, SambaRename, ::testing::ValuesIn(kRenameCases), RenameName);

// What does stop it: the directory's own permissions.  A client that may write
// the file but not its directory opens the file for reading, writing and
// locking as before, but an open for deleting or renaming is refused.  Here
// smbd serves the share as another user, so the test needs root.
class SambaClientsWithoutDirectoryWrite : public SambaShare {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "not tested: smbd can serve the share as another user only when run as root";
    }
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "not tested: there is no user nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the forced user reaches the share
    SambaShare::SetUp();
  }
  std::string ShareSection() override {
    return WithSetting(SambaShare::ShareSection(), "force user", "nobody");
  }
};

TEST_F(SambaClientsWithoutDirectoryWrite, MayNotRenameOrDeleteTheDatabase) {
  struct stat st {};
  ASSERT_EQ(stat((share() + "/QV").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0022, 0u) << "the directory is writable by its owner only";
  ASSERT_EQ(chmod(db().c_str(), 0666), 0);  // the file is writable by everyone

  const std::string h = OpenOnPeer();
  EXPECT_EQ(peer("write " + h + " " + std::to_string(kRecordOffset + 40) + " 41"), "OK 1");
  EXPECT_EQ(peer("lock " + h + " " + std::to_string(kRecordOffset) + " 384"), "OK");
  EXPECT_EQ(peer("unlock " + h + " " + std::to_string(kRecordOffset) + " 384"), "OK");
  EXPECT_EQ(peer(std::string("open ") + kDbPath + " rwd rwd none"), "ERR STATUS_ACCESS_DENIED");
  EXPECT_TRUE(HostFile(db())) << "still there";
  // The library on the server, as the directory's owner, still rebuilds.
  EXPECT_EQ(peer("close " + h), "OK");
  EXPECT_EQ(INSTALL_NETWORK_DB("F:\\QV", 2), 1);
  ControlInfo info{};
  ASSERT_EQ(GET_CONTROL_INFO(&info), 1);
  EXPECT_EQ(info.index_entries, kEntries + 2);
  EXPECT_TRUE(boxes.shown.empty());
}

}  // namespace
}  // namespace qv::test
