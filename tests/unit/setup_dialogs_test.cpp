// The registration dialogs and the reboot question, driven by scripts of user
// actions on the in-memory platform.
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frame/messages.h"
#include "platform/memory/dialog_script.h"
#include "setup/dialog_manager.h"
#include "setup/dialog_templates.h"
#include "support.h"

namespace qv::test {
namespace {

using Act = DialogScript::Act;

// Runs the registration and reboot calls against scripted users and checks the return code, the
// settings file and the fields kept in the library. A test queues actions with Expect(), then
// makes the call, which plays them and returns when the dialog has closed. Showings() then holds
// what was seen: the state at the start and after the actions, the message boxes, and whether the
// script had to close the dialog itself. Answers entered in one dialog stay in the library and can
// show up in the next, so several tests make calls in a row.
constexpr char kSettings[] = "C:\\SETUP\\SETUP.INI";

class SetupDialogTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    mem.SetDialogUi(&script);
  }
  void TearDown() override {
    // Detached first, because the platform was given a pointer to script, a member destroyed
    // before the base class is.
    mem.SetDialogUi(nullptr);
    LibraryTest::TearDown();
  }

  std::string Settings() const {
    auto bytes = mem.GetFile(kSettings);
    // The marker text tells a file that was never created from an empty one.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<no file>");
  }
  void PutSettings(const std::string& text) {
    mem.PutFile(kSettings, std::vector<uint8_t>(text.begin(), text.end()));
  }
  const DialogScript::Showing& Last() const {
    static const DialogScript::Showing none;
    if (script.Showings().empty()) {
      // ASSERT cannot be used in a function with a result, so the failure is recorded and an empty
      // showing handed back.
      ADD_FAILURE() << "no dialog was shown";
      return none;
    }
    return script.Showings().back();
  }

  DialogScript script;
};

// ---- OK writes the settings file ---------------------------------------------------------

struct OkCase {
  const char* label;
  int16_t(QV_CALL* call)(QV_HWND, const char*);
  int16_t dialog;
  std::vector<Act> actions;
  // In the cases below, 2 when the e-mail box was checked on OK and 1 otherwise.
  int16_t result;
  const char* file;
};

// The test framework finds this by argument lookup and prints the label; without it a failure
// would show raw bytes.
void PrintTo(const OkCase& c, std::ostream* os) { *os << c.label; }

class SetupOkTest : public SetupDialogTest, public ::testing::WithParamInterface<OkCase> {};

TEST_P(SetupOkTest, WritesTheAnswersInOrder) {
  const OkCase& c = GetParam();
  script.Expect(c.dialog, c.actions);
  EXPECT_EQ(c.call(7, kSettings), c.result);
  EXPECT_EQ(Settings(), c.file);
  ASSERT_EQ(script.Showings().size(), 1u);
  EXPECT_TRUE(Last().boxes.empty());
  EXPECT_FALSE(Last().closed_by_script);
  EXPECT_EQ(M().reg.caller_settings_path, kSettings);  // the caller's pointer, not a copy
  EXPECT_STREQ(M().reg.settings_path, kSettings);
  EXPECT_EQ(M().reg.saved_fields, 1);
}

// The file depends on the dialog: an empty company leaves its line out, the workstation calls that
// line Machine Description, and the server writes the Registration section alone. The other two
// dialogs write their check boxes as 0 or 1 whether touched or not.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, SetupOkTest,
    ::testing::Values(
        OkCase{"single_user_with_mail", REGISTERSINGLEUSERINSTALL, kSingleUserDialog,
               {Act::Type(kIdName, "Ann Smith"), Act::Type(kIdCompany, "Acme Ltd"),
                Act::Check(kIdSoundCard), Act::Check(kIdEmail), Act::Press(kIdOk)},
               2,
               "[Registration]\r\nOwner Name=Ann Smith\r\nCompany Name=Acme Ltd\r\n\r\n"
               "[Notifications]\r\nE-Mail to Administrator=1\r\nSNMP Trap to Manager=0\r\n\r\n"
               "[Setup]\r\nSound Card=1\r\nCD Rom=0\r\nNetwork=0\r\n"},
        OkCase{"single_user_without_mail", REGISTERSINGLEUSERINSTALL, kSingleUserDialog,
               {Act::Type(kIdName, "Ann"), Act::Check(kIdSnmp), Act::Check(kIdCdRom),
                Act::Check(kIdNetworkCard), Act::Press(kIdOk)},
               1,
               "[Registration]\r\nOwner Name=Ann\r\n\r\n"
               "[Notifications]\r\nE-Mail to Administrator=0\r\nSNMP Trap to Manager=1\r\n\r\n"
               "[Setup]\r\nSound Card=0\r\nCD Rom=1\r\nNetwork=1\r\n"},
        OkCase{"workstation", REGISTERWORKSTATIONINSTALL, kWorkstationDialog,
               {Act::Type(kIdName, "PC-ONE"), Act::Type(kIdCompany, "Room 12"),
                Act::Check(kIdNetworkCard), Act::Check(kIdSoundCard),
                Act::Uncheck(kIdSoundCard), Act::Press(kIdOk)},
               1,
               "[Registration]\r\nOwner Name=PC-ONE\r\nMachine Description=Room 12\r\n\r\n"
               "[Notifications]\r\nE-Mail to Administrator=0\r\nSNMP Trap to Manager=0\r\n\r\n"
               "[Setup]\r\nSound Card=0\r\nCD Rom=0\r\nNetwork=1\r\n"},
        OkCase{"workstation_with_mail", REGISTERWORKSTATIONINSTALL, kWorkstationDialog,
               {Act::Type(kIdName, "PC-TWO"), Act::Check(kIdEmail), Act::Press(kIdOk)},
               2,
               "[Registration]\r\nOwner Name=PC-TWO\r\n\r\n"
               "[Notifications]\r\nE-Mail to Administrator=1\r\nSNMP Trap to Manager=0\r\n\r\n"
               "[Setup]\r\nSound Card=0\r\nCD Rom=0\r\nNetwork=0\r\n"},
        OkCase{"server", REGISTERSERVERINSTALL, kServerDialog,
               {Act::Type(kIdName, "Bob"), Act::Type(kIdCompany, "Acme Ltd"),
                Act::Press(kIdOk)},
               1, "[Registration]\r\nOwner Name=Bob\r\nCompany Name=Acme Ltd\r\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SetupDialogTest, ServerNeverAnswersTwoAndWritesNoBoxes) {
  // "Electronic mail" checked and saved by a cancelled single-user dialog.
  script.Expect(kSingleUserDialog,
                {Act::Type(kIdName, "Bob"), Act::Check(kIdEmail), Act::Press(kIdCancel)});
  ASSERT_EQ(REGISTERSINGLEUSERINSTALL(0, kSettings), 0);
  // checks[0] is the e-mail box, which makes the single-user dialog answer 2 when accepted with
  // OK.
  ASSERT_EQ(M().reg.checks[0], 1);

  script.Expect(kServerDialog, {Act::Press(kIdOk)});
  // The mark is set when this call starts, yet the server answers 1 and writes neither
  // Notifications nor Setup.
  EXPECT_EQ(REGISTERSERVERINSTALL(0, kSettings), 1);
  EXPECT_EQ(Last().start.texts.at(kIdName), "Bob");
  EXPECT_EQ(Settings(), "[Registration]\r\nOwner Name=Bob\r\n");
}

// ---- validation and limits --------------------------------------------------------------

TEST_F(SetupDialogTest, EmptyNameIsRefusedOverTheOpenDialog) {
  // The first OK fails for want of a name and leaves the dialog usable, so the same showing goes
  // on to the second OK and the call returns 1.
  script.Expect(kWorkstationDialog,
                {Act::Type(kIdCompany, "Room 12"), Act::Press(kIdOk),
                 Act::Type(kIdName, "PC-ONE"), Act::Press(kIdOk)});
  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, kSettings), 1);

  const DialogScript::Showing& run = Last();
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].text, msg::kFillInName);
  EXPECT_EQ(run.boxes[0].caption, "Quorvale Installation");
  EXPECT_EQ(run.boxes[0].style, QV_MB_OK | QV_MB_ICONEXCLAMATION);
  EXPECT_EQ(run.boxes[0].dialog, run.handle);
  // One snapshot for each of the four actions; index 1 is the refused OK and index 3 the accepted
  // one.
  ASSERT_EQ(run.after.size(), 4u);
  EXPECT_TRUE(run.after[1].open);  // after the refused OK
  EXPECT_EQ(run.after[1].texts.at(kIdCompany), "Room 12");
  EXPECT_FALSE(run.after[3].open);
  // find() must return 16, the length of the section line, so the two entries come directly after
  // it.
  EXPECT_EQ(Settings().find("Owner Name=PC-ONE\r\nMachine Description=Room 12\r\n"),
            std::string("[Registration]\r\n").size());
  EXPECT_TRUE(mem.Boxes().empty());  // nothing went to the platform's own boxes
}

TEST_F(SetupDialogTest, EmptyNameWritesNothing) {
  PutSettings("[Registration]\r\nOwner Name=Old\r\n");
  // With no action left after the refused OK, the script closes the dialog and the call returns 0,
  // as for Cancel.
  script.Expect(kSingleUserDialog, {Act::Press(kIdOk)});
  EXPECT_EQ(REGISTERSINGLEUSERINSTALL(0, kSettings), 0);  // closed by the script afterwards
  EXPECT_TRUE(Last().closed_by_script);
  EXPECT_EQ(Last().boxes.size(), 1u);
  EXPECT_EQ(Settings(), "[Registration]\r\nOwner Name=Old\r\n");
}

struct KeepCase {
  int16_t(QV_CALL* call)(QV_HWND, const char*);
  int16_t dialog;
  const char* key;
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.dialog; }

class SetupKeepTest : public SetupDialogTest, public ::testing::WithParamInterface<KeepCase> {};

// An empty company field is left out of the write instead of blanking the stored entry. The old
// line stays first in its section and Owner Name is added after it.
TEST_P(SetupKeepTest, EmptyCompanyKeepsTheEarlierValue) {
  const KeepCase& c = GetParam();
  PutSettings(std::string("[Registration]\r\n") + c.key + "=Earlier\r\n");
  script.Expect(c.dialog, {Act::Type(kIdName, "Name"), Act::Press(kIdOk)});
  EXPECT_EQ(c.call(0, kSettings), 1);
  EXPECT_EQ(Settings().find(std::string("[Registration]\r\n") + c.key +
                            "=Earlier\r\nOwner Name=Name\r\n"),
            0u);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, SetupKeepTest,
                         ::testing::Values(KeepCase{REGISTERSINGLEUSERINSTALL, kSingleUserDialog,
                                                    "Company Name"},
                                           KeepCase{REGISTERSERVERINSTALL, kServerDialog,
                                                    "Company Name"},
                                           KeepCase{REGISTERWORKSTATIONINSTALL,
                                                    kWorkstationDialog, "Machine Description"}));

TEST_F(SetupDialogTest, LongTextsAreCutToTheirFields) {
  const std::string name(50, 'N');
  // 79 characters fit the company field, so XYZ is what must be lost; the 50-letter name is cut to
  // 39.
  const std::string company = std::string(79, 'c') + "XYZ";
  script.Expect(kServerDialog,
                {Act::Type(kIdName, name), Act::Type(kIdCompany, company), Act::Press(kIdOk)});
  EXPECT_EQ(REGISTERSERVERINSTALL(0, kSettings), 1);
  EXPECT_EQ(Settings(), "[Registration]\r\nOwner Name=" + name.substr(0, 39) +
                            "\r\nCompany Name=" + company.substr(0, 79) + "\r\n");
  EXPECT_EQ(std::string(M().reg.name), name.substr(0, 39));
}

TEST_F(SetupDialogTest, SettingsPathThatDoesNotFitIsRefusedBeforeAnyDialog) {
  // 3 for the drive, 71 for the directory and 6 for the file name with its backslash make 80; the
  // next path has 81.
  const std::string fits = "C:\\" + std::string(71, 'D') + "\\S.INI";  // 80 characters
  const std::string too_long = "C:\\" + std::string(72, 'D') + "\\S.INI";
  ASSERT_EQ(fits.size(), 80u);

  // Queued ahead of the two refused calls and still there for the third, which shows that they
  // opened no dialog.
  script.Expect(kWorkstationDialog, {Act::Type(kIdName, "PC"), Act::Press(kIdOk)});
  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, too_long.c_str()), 0);
  EXPECT_EQ(REGISTERSINGLEUSERINSTALL(0, nullptr), 0);
  EXPECT_TRUE(script.Showings().empty());
  EXPECT_EQ(M().reg.caller_settings_path, nullptr);

  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, fits.c_str()), 1);
  EXPECT_TRUE(mem.FileExists(fits));
  EXPECT_STREQ(M().reg.settings_path, fits.c_str());
}

TEST_F(SetupDialogTest, FailedWriteKeepsTheDialogOpen) {
  PutSettings("[Registration]\r\nOwner Name=Old\r\n");
  // Read-only makes the write fail on a file that exists, so its old content can be checked
  // afterwards.
  mem.SetAttributes(kSettings, attr::kReadOnly);
  script.Expect(kWorkstationDialog, {Act::Type(kIdName, "PC-ONE"), Act::Press(kIdOk),
                                     Act::Press(kIdCancel)});
  // The 0 comes from the later Cancel; the failed write itself does not end the dialog.
  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, kSettings), 0);
  const DialogScript::Showing& run = Last();
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].text, std::string("Could not write to the settings file ") + kSettings);
  EXPECT_EQ(run.boxes[0].caption, "Quorvale Installation");
  EXPECT_TRUE(run.after[1].open);
  EXPECT_EQ(Settings(), "[Registration]\r\nOwner Name=Old\r\n");
}

// ---- Cancel, the close box and the saved fields -------------------------------------------

class SetupCancelTest : public SetupDialogTest, public ::testing::WithParamInterface<Act> {};

// The parameter is the act that ends the first dialog. Cancel and the close box both keep the
// fields in memory for the next call and leave the file alone.
TEST_P(SetupCancelTest, TheNextDialogBringsBackTheAnswers) {
  PutSettings("[Registration]\r\nOwner Name=Old\r\n");
  script.Expect(kSingleUserDialog,
                {Act::Type(kIdName, "Ann"), Act::Type(kIdCompany, "Acme"), Act::Check(kIdCdRom),
                 Act::Check(kIdEmail), GetParam()});
  EXPECT_EQ(REGISTERSINGLEUSERINSTALL(0, kSettings), 0);
  EXPECT_FALSE(Last().closed_by_script);
  EXPECT_EQ(M().reg.saved_fields, 1);

  script.Expect(kSingleUserDialog, {Act::Press(kIdCancel)});
  EXPECT_EQ(REGISTERSINGLEUSERINSTALL(0, kSettings), 0);
  const DialogScript::Snapshot& again = Last().start;
  EXPECT_EQ(again.texts.at(kIdName), "Ann");
  EXPECT_EQ(again.texts.at(kIdCompany), "Acme");
  const std::map<int16_t, bool> checks = {{kIdSoundCard, false}, {kIdCdRom, true},
                                          {kIdEmail, true},      {kIdNetworkCard, false},
                                          {kIdSnmp, false}};
  EXPECT_EQ(again.checks, checks);
  EXPECT_EQ(again.focus, kIdName);
  EXPECT_EQ(Settings(), "[Registration]\r\nOwner Name=Old\r\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, SetupCancelTest,
                         ::testing::Values(Act::Press(kIdCancel), Act::Close()),
                         [](const auto& info) {
                           // The test framework needs distinct names made of letters, digits and
                           // underscores, and the kind tells the two acts apart.
                           return info.param.kind == Act::Kind::kClose ? "CloseBox" : "Cancel";
                         });

// The dialogs share one set of stored fields: the name survives both steps, the SNMP mark does
// not.
TEST_F(SetupDialogTest, SavedAnswersCarryOverToAnotherDialog) {
  script.Expect(kWorkstationDialog,
                {Act::Type(kIdName, "PC-ONE"), Act::Check(kIdSnmp), Act::Press(kIdCancel)});
  ASSERT_EQ(REGISTERWORKSTATIONINSTALL(0, kSettings), 0);
  // The server dialog lacks the boxes: its Cancel stores them as unchecked.
  script.Expect(kServerDialog, {Act::Press(kIdCancel)});
  ASSERT_EQ(REGISTERSERVERINSTALL(0, kSettings), 0);
  EXPECT_EQ(Last().start.texts.at(kIdName), "PC-ONE");
  script.Expect(kWorkstationDialog, {Act::Close()});
  ASSERT_EQ(REGISTERWORKSTATIONINSTALL(0, kSettings), 0);
  EXPECT_EQ(Last().start.texts.at(kIdName), "PC-ONE");
  EXPECT_FALSE(Last().start.checks.at(kIdSnmp));
  EXPECT_EQ(Settings(), "<no file>");
}

TEST_F(SetupDialogTest, FirstDialogStartsEmpty) {
  // Fields left over without the saved flag are not shown.
  CopyText(M().reg.name, "Stale", 39);
  M().reg.checks[0] = 1;
  script.Expect(kSingleUserDialog, {});
  EXPECT_EQ(REGISTERSINGLEUSERINSTALL(0, kSettings), 0);
  EXPECT_EQ(Last().start.texts.at(kIdName), "");
  EXPECT_FALSE(Last().start.checks.at(kIdEmail));
  EXPECT_TRUE(Last().closed_by_script);
}

// ---- the library lock ---------------------------------------------------------------------

// Another task enters the library; false when it cannot within seconds (the
// library lock is held).  On failure the other task finishes once the lock is free.
bool OtherTaskEnters() {
  // Shared between this function and the thread, because after a timeout the detached thread still
  // has to set the promise when this function has returned.
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> done = entered->get_future();
  std::thread([entered] {
    SET_DB_DIR("F:\\QV");
    entered->set_value();
  }).detach();
  // A held lock shows up as false after 5 seconds, where join() would hang the test.
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST_F(SetupDialogTest, OtherTasksRunWhileADialogOrItsBoxIsUp) {
  // Both start false, so a callback that never runs fails the test too.
  bool during_dialog = false, during_box = false;
  // The first OK has no name to accept and brings up the box during which this runs.
  script.OnBox([&](const DialogScript::Box&) {
    during_box = OtherTaskEnters();
    return int16_t{0};
  });
  script.Expect(kWorkstationDialog, {Act::Call([&] { during_dialog = OtherTaskEnters(); }),
                                     Act::Press(kIdOk), Act::Press(kIdCancel)});
  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, kSettings), 0);
  EXPECT_TRUE(during_dialog);
  EXPECT_TRUE(during_box);
  // The directory set by the other tasks is visible here, so they reached the same library state.
  char dir[81] = {};
  GET_DB_DIR(dir);
  EXPECT_STREQ(dir, "F:\\QV");
}

// ---- Enter, end codes ------------------------------------------------------------------------

TEST_F(SetupDialogTest, EnterMovesToTheNextControl) {
  // In this dialog Enter moves the focus as Tab does, even from Cancel, and presses nothing.
  script.Expect(kWorkstationDialog,
                {Act::Enter(), Act::Enter(), Act::Enter(), Act::Focus(kIdCancel), Act::Enter(),
                 Act::Tab(), Act::BackTab(), Act::Press(kIdCancel)});
  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, kSettings), 0);
  const DialogScript::Showing& run = Last();
  EXPECT_EQ(run.start.focus, kIdName);
  ASSERT_EQ(run.after.size(), 8u);
  // Enter from the last control wraps round to the first.
  const int16_t focus[] = {kIdCompany, kIdSoundCard, kIdCdRom, kIdCancel,
                           kIdName,    kIdCompany,   kIdName};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(run.after[i].open) << i;
    EXPECT_EQ(run.after[i].focus, focus[i]) << i;
  }
  EXPECT_FALSE(run.after[7].open);
}

TEST_F(SetupDialogTest, NoDialogGivesMinusOne) {
  // No renderer can create the dialog (nothing queued), then no dialog service at all.
  EXPECT_EQ(REGISTERSINGLEUSERINSTALL(0, kSettings), -1);
  mem.SetDialogUi(nullptr);
  EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, kSettings), -1);
  EXPECT_EQ(DOYOUWANTTOREBOOT(0), -1);
  // The path is recorded before the dialog is created, so it stays although both registration
  // calls failed. No fields were saved, because no dialog ran.
  EXPECT_EQ(M().reg.caller_settings_path, kSettings);
  EXPECT_EQ(M().reg.saved_fields, 0);
}

TEST_F(SetupDialogTest, NoProcedureInstanceGivesZero) {
  std::vector<dlg::ProcInstance> taken;
  // Takes instances until 0 says that none is left; the count then confirms that nothing was in
  // use at the start.
  for (dlg::ProcInstance p; (p = dlg::MakeProcInstance(WSMREBOOTPROC)) != 0;) taken.push_back(p);
  ASSERT_EQ(taken.size(), static_cast<size_t>(dlg::kMaxProcInstances));
  script.Expect(kSingleUserDialog, {Act::Press(kIdCancel)});
  script.Expect(kRebootDialog, {Act::Press(kIdOk)});
  // 0 means no instance here, the same value as Cancel, unlike the -1 for a dialog that cannot be
  // created.
  EXPECT_EQ(REGISTERSINGLEUSERINSTALL(0, kSettings), 0);
  EXPECT_EQ(DOYOUWANTTOREBOOT(0), 0);
  EXPECT_EQ(script.Pending(), 2);
  for (dlg::ProcInstance p : taken) dlg::FreeProcInstance(p);

  // Each call frees its own instance again.
  for (int i = 0; i < dlg::kMaxProcInstances + 1; ++i) {
    script.Expect(kRebootDialog, {Act::Press(kIdOk)});
    // The loop makes one round more than there are instances: if a call kept its own, the last
    // round would find none and return 0.
    ASSERT_EQ(DOYOUWANTTOREBOOT(0), 1) << i;
  }
}

struct RebootCase {
  const char* label;
  std::vector<Act> actions;
  int16_t result;
  // True when the actions ran out with the dialog still open.
  bool closed_by_script;
};

void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.label; }

class SetupRebootTest : public SetupDialogTest, public ::testing::WithParamInterface<RebootCase> {
};

TEST_P(SetupRebootTest, Answers) {
  script.Expect(kRebootDialog, GetParam().actions);
  EXPECT_EQ(DOYOUWANTTOREBOOT(3), GetParam().result);
  EXPECT_EQ(Last().closed_by_script, GetParam().closed_by_script);
  // Only the last action may close the dialog. Writing i + 1 rather than size() - 1 avoids
  // wrapping round when no snapshot was taken.
  for (size_t i = 0; i + 1 < Last().after.size(); ++i) EXPECT_TRUE(Last().after[i].open) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, SetupRebootTest,
    ::testing::Values(RebootCase{"restart", {Act::Press(kIdOk)}, 1, false},
                      RebootCase{"continue", {Act::Press(kIdCancel)}, 0, false},
                      RebootCase{"close_box", {Act::Close()}, 0, false},
                      // Enter (command 1) does nothing, also with the focus on a button.
                      RebootCase{"enter", {Act::Enter(), Act::Enter()}, 0, true},
                      RebootCase{"enter_then_restart",
                                 {Act::Enter(), Act::Tab(), Act::Enter(), Act::Press(kIdOk)},
                                 1, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- centring ----------------------------------------------------------------------------------

struct CentreCase {
  int16_t dialog;
  Rect desktop;
  // Border widths on the four sides, added to the dialog's own size: 288 + 4 + 4 = 296 and 126 + 8
  // + 8 = 142.
  Rect frame;
  // The expected window with its frame. In the framed case the left is (400 - 296) / 2 = 52 and
  // the right 52 + 296 = 348; the top is (240 - 142) / 2 = 49.
  Rect window;
};

void PrintTo(const CentreCase& c, std::ostream* os) {
  *os << "dialog " << c.dialog << " on " << c.desktop.right << "x" << c.desktop.bottom;
}

class SetupCentreTest : public SetupDialogTest,
                        public ::testing::WithParamInterface<CentreCase> {};

TEST_P(SetupCentreTest, DialogIsCentredOnTheDesktop) {
  const CentreCase& c = GetParam();
  script.SetDesktop(c.desktop);
  script.SetFrame(c.frame);
  script.Expect(c.dialog, {Act::Close()});
  // The two dialogs tested need different calls; a case with another dialog would need its own
  // branch.
  if (c.dialog == kRebootDialog) {
    DOYOUWANTTOREBOOT(0);
  } else {
    REGISTERSINGLEUSERINSTALL(0, kSettings);
  }
  EXPECT_EQ(Last().start.window, c.window);
}

// The small desktop gives (101 - 288) / 2 = -187 / 2 = -93 by C++ division, where a right shift
// would give -94. The window then starts off the desktop and is not moved back to 0.
INSTANTIATE_TEST_SUITE_P(
    Desktops, SetupCentreTest,
    ::testing::Values(
        // (640 - 288) / 2, (480 - 126) / 2
        CentreCase{kSingleUserDialog, {0, 0, 640, 480}, {}, {176, 177, 464, 303}},
        // odd remainders are dropped
        CentreCase{kSingleUserDialog, {0, 0, 641, 481}, {}, {176, 177, 464, 303}},
        // the frame belongs to the window: 296 x 142
        CentreCase{kSingleUserDialog, {0, 0, 400, 240}, {4, 8, 4, 8}, {52, 49, 348, 191}},
        // a desktop smaller than the dialog: rounding toward zero, -93 not -94
        CentreCase{kSingleUserDialog, {0, 0, 101, 100}, {}, {-93, -13, 195, 113}},
        // the desktop's left and top are taken as 0
        CentreCase{kSingleUserDialog, {40, 30, 640, 480}, {}, {176, 177, 464, 303}},
        // (640 - 280) / 2, (480 - 136) / 2
        CentreCase{kRebootDialog, {0, 0, 640, 480}, {}, {180, 172, 460, 308}}));

}  // namespace
}  // namespace qv::test
