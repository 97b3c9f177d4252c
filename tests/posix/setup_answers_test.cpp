// Unattended dialogs on the POSIX platform: QV_SETUP_ANSWERS drives the dialog
// procedures; without answers and without a terminal a dialog cannot be shown.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "posix_test_support.h"
#include "qv_regis.h"

namespace qv::test {
namespace {

class SetupAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    LibraryStart(DefaultPlatform());
  }
  void TearDown() override { WEP(0); }

  // Runs `call` with the answers `text`.
  template <typename Call>
  int16_t Answered(const std::string& text, Call call) {
    EXPECT_TRUE(PutHostFile(answers, text));
    ScopedEnv env("QV_SETUP_ANSWERS", answers);
    return call();
  }

  TempDir dir;
  const std::string answers = dir / "answers.ini";
  const std::string settings = dir / "setup.ini";
};

TEST_F(SetupAnswersTest, WorkstationAnsweredLikeAPerson) {
  const int16_t r = Answered(
      "[500]\n"
      "button=101\n"  // the empty name is refused first; the dialog stays open
      "1001=PC-ONE\n"
      "1002=\"Room 12\"\n"
      "1004=1\n"
      "1008=1\n"
      "button=enter\n"  // only moves the focus
      "button=101\n",
      [&] { return REGISTERWORKSTATIONINSTALL(0, settings.c_str()); });
  EXPECT_EQ(r, 2);
  EXPECT_EQ(HostFile(settings).value_or(""),
            "[Registration]\r\nOwner Name=PC-ONE\r\nMachine Description=Room 12\r\n\r\n"
            "[Notifications]\r\nE-Mail to Administrator=1\r\nSNMP Trap to Manager=0\r\n\r\n"
            "[Setup]\r\nSound Card=0\r\nCD Rom=0\r\nNetwork=1\r\n");
}

TEST_F(SetupAnswersTest, ShowingsTakeTheirSectionsInTurn) {
  const std::string text =
      "[600]\n1001=Ann\n1002=Acme\n"  // no button: closed as by the close box
      "[600]\nbutton=101\n";          // the saved answers come back and are written
  EXPECT_EQ(Answered(text, [&] { return REGISTERSERVERINSTALL(0, settings.c_str()); }), 0);
  EXPECT_FALSE(HostFile(settings).has_value());
  EXPECT_EQ(Answered(text, [&] { return REGISTERSERVERINSTALL(0, settings.c_str()); }), 1);
  EXPECT_EQ(HostFile(settings).value_or(""),
            "[Registration]\r\nOwner Name=Ann\r\nCompany Name=Acme\r\n");
  // Used up: the last section again.
  EXPECT_EQ(Answered(text, [&] { return REGISTERSERVERINSTALL(0, settings.c_str()); }), 1);
}

TEST_F(SetupAnswersTest, RebootQuestion) {
  EXPECT_EQ(Answered("[200]\nbutton=101\n", [] { return DOYOUWANTTOREBOOT(0); }), 1);
  EXPECT_EQ(Answered("[200]\nbutton=102\n", [] { return DOYOUWANTTOREBOOT(0); }), 0);
  EXPECT_EQ(Answered("[500]\nbutton=101\n", [] { return DOYOUWANTTOREBOOT(0); }), 0);
}

TEST_F(SetupAnswersTest, AnswersThatDoNotFitFailTheDialog) {
  PutHostFile(settings, "[Registration]\r\nOwner Name=Old\r\n");
  EXPECT_EQ(Answered("[500]\n1001=PC\n1003=x\nbutton=101\n",
                     [&] { return REGISTERWORKSTATIONINSTALL(0, settings.c_str()); }),
            -1);
  {
    ScopedEnv env("QV_SETUP_ANSWERS", dir / "missing.ini");
    EXPECT_EQ(REGISTERWORKSTATIONINSTALL(0, settings.c_str()), -1);
  }
  EXPECT_EQ(HostFile(settings).value_or(""), "[Registration]\r\nOwner Name=Old\r\n");
}

// A host program that installed its own message handler sees every box,
// also the boxes shown over a dialog answered from a file.
TEST_F(SetupAnswersTest, BoxesOverTheDialogReachTheHostsHandler) {
  struct Seen {
    std::vector<std::string> texts, captions;
  } seen;
  QV_SET_MESSAGE_HANDLER(
      [](void* context, const char* text, const char* caption, uint16_t) -> int16_t {
        auto* s = static_cast<Seen*>(context);
        s->texts.emplace_back(text);
        s->captions.emplace_back(caption);
        return QV_IDOK;
      },
      &seen);
  const std::string unwritable = dir / "missing/setup.ini";
  const int16_t r = Answered("[500]\nbutton=101\n1001=PC-ONE\nbutton=101\nbutton=102\n",
                             [&] { return REGISTERWORKSTATIONINSTALL(0, unwritable.c_str()); });
  QV_SET_MESSAGE_HANDLER(nullptr, nullptr);
  EXPECT_EQ(r, 0);
  ASSERT_EQ(seen.texts.size(), 2u);
  EXPECT_EQ(seen.texts[0], "You must fill in the Name!");
  EXPECT_EQ(seen.texts[1], "Could not write to the settings file " + unwritable);
  EXPECT_EQ(seen.captions[0], "Quorvale Installation");
  EXPECT_EQ(seen.captions[1], "Quorvale Installation");
}

// The example of the setup guide, inline comments and all, as it stands there.
TEST_F(SetupAnswersTest, TheGuidesExampleWithInlineComments) {
  const std::string text =
      "; a workstation: registration, then \"Continue Without Restarting\"\n"
      "[500]\n"
      "1001=PC-ONE            ; type into edit field 1001 (its text is replaced)\n"
      "1002=\"Room 12\"         ; double quotes keep blanks at the ends\n"
      "1007=1                 ; check box 1007 checked (0: unchecked)\n"
      "button=101             ; press push button 101\n";
  EXPECT_EQ(Answered(text, [&] { return REGISTERWORKSTATIONINSTALL(0, settings.c_str()); }), 1);
  const std::string written = HostFile(settings).value_or("");
  EXPECT_NE(written.find("Owner Name=PC-ONE\r\n"), std::string::npos) << written;
  EXPECT_NE(written.find("Machine Description=Room 12\r\n"), std::string::npos) << written;
}

TEST_F(SetupAnswersTest, NoTerminalAndNoAnswersGiveMinusOneAtOnce) {
  Child child([&](const Child::Channel&) {
    alarm(20);  // a dialog that waited for someone would be killed here
    setsid();   // no controlling terminal any more
    unsetenv("QV_SETUP_ANSWERS");
    const int16_t a = REGISTERSINGLEUSERINSTALL(0, settings.c_str());
    const int16_t b = DOYOUWANTTOREBOOT(0);
    return a == -1 && b == -1 ? 0 : 1;
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(HostFile(settings).has_value());
}

}  // namespace
}  // namespace qv::test
