// The answers file of unattended setup: what it asks of each dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/answers_dialogs.h"
#include "setup/dialog_templates.h"

namespace qv::test {
namespace {

// Runs ParseAnswers on answers files held in strings and checks the actions it returns for one
// dialog. The template returned here decides which section counts and which numbers are fields,
// check boxes or buttons. A successful parse gives one list of answers for each matching section,
// in file order; a refused one gives an error that starts with the line number.
const DialogTemplate& Workstation() { return *FindDialogTemplate(kWorkstationDialog); }

TEST(SetupAnswers, SectionsOfTheDialogInFileOrder) {
  const char* file =
      "; unattended workstation setup\r\n"
      "[600]\r\n"
      "1001=ignored\r\n"
      "[ 500 ]\r\n"
      "1001 = PC-ONE\r\n"
      "1002=\"  Room 12 \"\r\n"
      "1004=1\r\n"
      "# comment\r\n"
      "1007=0\r\n"
      "Button=101\r\n"
      "[500]\r\n"
      "button=ENTER\r\n"
      "button=close\r\n"
      "1001=\r\n";
  std::vector<std::vector<Answer>> sections;
  std::string error;
  ASSERT_TRUE(ParseAnswers(file, Workstation(), &sections, &error)) << error;
  // The [600] section belongs to another dialog and is skipped, while the two [500] sections stay
  // separate lists.
  ASSERT_EQ(sections.size(), 2u);
  const std::vector<Answer>& a = sections[0];
  // The # line adds nothing, so the five answers are two texts, two check boxes and the button.
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].kind, Answer::Kind::kText);
  EXPECT_EQ(a[0].id, kIdName);
  EXPECT_EQ(a[0].text, "PC-ONE");
  // The quotes keep the outer blanks; the unquoted PC-ONE lost those around the equals sign.
  EXPECT_EQ(a[1].text, "  Room 12 ");
  EXPECT_EQ(a[2].kind, Answer::Kind::kCheck);
  EXPECT_EQ(a[2].id, kIdEmail);
  EXPECT_TRUE(a[2].checked);
  EXPECT_EQ(a[3].id, kIdSoundCard);
  EXPECT_FALSE(a[3].checked);
  EXPECT_EQ(a[4].kind, Answer::Kind::kPress);
  EXPECT_EQ(a[4].id, kIdOk);
  const std::vector<Answer>& b = sections[1];
  ASSERT_EQ(b.size(), 3u);
  // ENTER and close stand in place of a button number and give kinds of their own.
  EXPECT_EQ(b[0].kind, Answer::Kind::kEnter);
  EXPECT_EQ(b[1].kind, Answer::Kind::kClose);
  EXPECT_EQ(b[2].kind, Answer::Kind::kText);
  // An empty value is still a text answer, not a skipped line.
  EXPECT_EQ(b[2].text, "");
}

TEST(SetupAnswers, LinesThatDoNotFitTheDialogAreRefused) {
  struct Case {
    const char* file;
    const char* line;
  };
  const Case cases[] = {
      {"[500]\n1003=x\n", "line 2"},                // no such control
      {"[500]\n103=x\n", "line 2"},                 // a label
      {"[500]\n1004=yes\n", "line 2"},              // a check box takes 0 or 1
      {"[500]\n1001=a\nbutton=1001\n", "line 3"},   // not a push button
      {"[500]\nbutton=\n", "line 2"},
      {"[500]\nbutton=9999999\n", "line 2"},
      {"[setup]\n", "line 1"},
      {"[500\n", "line 1"},
      {"[500]\njust text\n", "line 2"},
      {"1001=x\n[500]\n", "line 1"},                // before any section
  };
  for (const Case& c : cases) {
    std::vector<std::vector<Answer>> sections;
    std::string error;
    EXPECT_FALSE(ParseAnswers(c.file, Workstation(), &sections, &error)) << c.file;
    // rfind from position 0 tests the start of the message, so the wording after the line number
    // is left open.
    EXPECT_EQ(error.rfind(c.line, 0), 0u) << c.file << " gave " << error;
  }
}

// Texts in double quotes keep blanks, ';' and '#'; a doubled quote stands
// for one; a comment may follow the closing quote, nothing else.
TEST(SetupAnswers, QuotedTextsAndComments) {
  // An unquoted text ends at a ';' that follows a blank: "Room 12 ; a comment" is cut to "Room
  // 12", while "Room;12#x" stays whole.
  const struct {
    const char* line;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"1002=\"Room 12\"         ; a comment", "Room 12"},
      {"1002=\"  Room ; 12 # x \"", "  Room ; 12 # x "},
      {"1002=\"Room \"\"A\"\" ; east\" ; and a comment", "Room \"A\" ; east"},
      {"1002=Room 12 ; a comment", "Room 12"},
      {"1002=Room;12#x", "Room;12#x"},
      {"1002=a \"quote ; here", "a \"quote"},
      {"1002=\"not closed ; here", nullptr},
      {"1002=\"closed\" but more", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<Answer>> sections;
    std::string error;
    const bool parsed =
        ParseAnswers(std::string("[500]\n") + c.line + "\n", Workstation(), &sections, &error);
    if (c.text == nullptr) {
      EXPECT_FALSE(parsed) << c.line;
      EXPECT_EQ(error, "line 2: a quoted text ends with its closing double quote") << c.line;
      continue;
    }
    ASSERT_TRUE(parsed) << c.line << ": " << error;
    ASSERT_EQ(sections.size(), 1u);
    ASSERT_EQ(sections[0].size(), 1u);
    EXPECT_EQ(sections[0][0].text, c.text) << c.line;
  }
}

TEST(SetupAnswers, NoSectionMeansNoActions) {
  std::vector<std::vector<Answer>> sections;
  std::string error;
  // A file with sections for other dialogs alone parses without error and yields an empty list.
  EXPECT_TRUE(ParseAnswers("[200]\nbutton=102\n", Workstation(), &sections, &error));
  EXPECT_TRUE(sections.empty());
}

}  // namespace
}  // namespace qv::test
