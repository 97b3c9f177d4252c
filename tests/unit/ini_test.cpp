// The private-profile text engine: reading values, writing entries back.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/ini.h"

namespace qv::ini {
namespace {

// Checks the settings-file engine on plain strings, without any file. Lookup returns a value, or
// nullopt when the section or key is missing, which differs from an empty value. Update returns
// the whole new text, and each result is read back through Lookup so that the two agree on
// sections, keys and blanks. Update gives nullopt for entries that ValidEntry refuses, since
// written out they would be read as something else. CopyOut then cuts a value to the size of a
// caller's buffer.
struct LookupCase {
  const char* what;
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

TEST(IniLookup, ReadsValuesAsWindowsDoes) {
  // Quotes are taken off after the blanks and one pair at a time: K=""x"" gives "x" with its inner
  // quotes. With two sections of the same name the search stays in the first, so a key held by the
  // second alone is not found.
  const LookupCase cases[] = {
      {"names match without regard to case", "[Registration]\r\nNetwork DB Dir=F:\\QV\r\n",
       "registration", "NETWORK DB DIR", "F:\\QV"},
      {"blanks around names and values", "  [ Reg ]  \n \tKey \t=\t value  with\tinner \t\n",
       "Reg", "key", "value  with\tinner"},
      {"blanks around the asked names", "[Reg]\nKey=v\n", " Reg\t", " Key ", "v"},
      {"double quotes removed", "[S]\nK=\" a b \"\n", "S", "K", " a b "},
      {"single quotes removed", "[S]\nK='x'\n", "S", "K", "x"},
      {"only one pair removed", "[S]\nK=\"\"x\"\"\n", "S", "K", "\"x\""},
      {"unmatched quotes kept", "[S]\nK=\"ab'\n", "S", "K", "\"ab'"},
      {"lone quote kept", "[S]\nK=\"\n", "S", "K", "\""},
      {"empty value", "[S]\nK=\n", "S", "K", ""},
      {"value holding '='", "[S]\nK=a=b\n", "S", "K", "a=b"},
      {"last line without line end", "[S]\nK=v", "S", "K", "v"},
      {"first matching key wins", "[S]\nK=1\nk=2\n", "S", "K", "1"},
      {"first matching section is the one searched", "[S]\nA=1\n[s]\nK=2\n", "S", "K",
       std::nullopt},
      {"comment lines are not keys", "[S]\n;K=1\n  ; K=2\nK=3\n", "S", "K", "3"},
      {"only a comment", "[S]\n;K=1\n", "S", "K", std::nullopt},
      {"a comment is no key even when asked for", "[S]\n;K=1\n", "S", ";K", std::nullopt},
      {"lines before the first section belong to none", "K=1\n[S]\nA=2\n", "S", "K",
       std::nullopt},
      {"a key of the next section is not found", "[A]\n[B]\nK=1\n", "A", "K", std::nullopt},
      {"missing section", "[A]\nK=1\n", "B", "K", std::nullopt},
      {"missing key", "[A]\nK=1\n", "A", "X", std::nullopt},
      {"a line without '=' is not a key", "[A]\nK\n", "A", "K", std::nullopt},
      {"a section name is cut at ']'", "[A] trailing\nK=1\n", "A", "K", "1"},
      {"empty text", "", "A", "K", std::nullopt},
      {"empty key asked", "[A]\n=1\n", "A", "", std::nullopt},
  };
  for (const LookupCase& c : cases) {
    EXPECT_EQ(Lookup(c.text, c.section, c.key), c.expected) << c.what;
  }
}

// The expected text is the complete result, so a change to any line that should have been left
// alone fails the case.
struct UpdateCase {
  const char* what;
  const char* text;
  const char* section;
  const char* key;
  const char* value;
  const char* expected;
};

TEST(IniUpdate, ChangesOnlyTheLinesItMust) {
  // A written line ends in CR LF even where the text uses LF. A last line without an end is closed
  // first: "[A]\nX=1" becomes "[A]\nX=1\r\nK=v\r\n". A new key goes in before the blank lines that
  // separate its section from the next.
  const UpdateCase cases[] = {
      {"value replaced in place", "[S]\r\nA=1\r\nK=old\r\nB=2\r\n", "S", "K", "new",
       "[S]\r\nA=1\r\nK=new\r\nB=2\r\n"},
      {"replaced line keeps the file's spelling, loses its blanks", "[S]\n  key = old \n", "s",
       "KEY", "new", "[S]\nkey=new\r\n"},
      {"new key after the section's last line, before the blank separator",
       "[A]\r\nX=1\r\n\r\n[B]\r\nY=2\r\n", "A", "K", "v",
       "[A]\r\nX=1\r\nK=v\r\n\r\n[B]\r\nY=2\r\n"},
      {"a comment counts as a line of the section", "[A]\r\nX=1\r\n; note\r\n\r\n[B]\r\n", "A",
       "K", "v", "[A]\r\nX=1\r\n; note\r\nK=v\r\n\r\n[B]\r\n"},
      {"new section at the end after a blank line", "[A]\r\nX=1\r\n", "B", "K", "v",
       "[A]\r\nX=1\r\n\r\n[B]\r\nK=v\r\n"},
      {"no second blank line when the text ends in one", "[A]\r\nX=1\r\n\r\n", "B", "K", "v",
       "[A]\r\nX=1\r\n\r\n[B]\r\nK=v\r\n"},
      {"empty text", "", "S", "K", "v", "[S]\r\nK=v\r\n"},
      {"new key after a last line without line end", "[A]\nX=1", "A", "K", "v",
       "[A]\nX=1\r\nK=v\r\n"},
      {"new section after a last line without line end", "[A]\nX=1", "B", "K", "v",
       "[A]\nX=1\r\n\r\n[B]\r\nK=v\r\n"},
      {"section header alone at the end", "[A]", "A", "K", "v", "[A]\r\nK=v\r\n"},
      {"other lines kept byte for byte, LF ends included", "; top\n[A]\nX=1\n[B]\nY=2\n", "B",
       "Y", "3", "; top\n[A]\nX=1\n[B]\nY=3\r\n"},
      {"the first of two equal sections receives a new key", "[A]\nX=1\n[A]\nK=2\n", "A", "K",
       "v", "[A]\nX=1\nK=v\r\n[A]\nK=2\n"},
      {"a key before the first section is not the section's key", "K=1\n[S]\n", "S", "K", "2",
       "K=1\n[S]\nK=2\r\n"},
      {"asked names are trimmed", "[S]\r\n", " S ", " K\t", "v", "[S]\r\nK=v\r\n"},
      {"empty value", "[S]\r\nK=v\r\n", "S", "K", "", "[S]\r\nK=\r\n"},
  };
  for (const UpdateCase& c : cases) {
    std::optional<std::string> out = Update(c.text, c.section, c.key, c.value);
    // Stops here on nullopt, because the next two checks read the text inside.
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(*out, c.expected) << c.what;
    // With two equal sections this shows that the new key went into the first, the one that Lookup
    // searches.
    EXPECT_EQ(Lookup(*out, c.section, c.key), std::string(c.value)) << c.what;
  }
}

// A line end in a value would start a line of its own, a ']' would end the section name early, and
// key "K=X" would be read as key K with value "X=v". A key starting with '[' or ';' would turn
// into a section or a comment. Names that are empty once trimmed are refused too.
TEST(IniUpdate, RefusesEntriesThatWouldForgeOthers) {
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"S", "K", "a\rb"},   {"S", "K", "a\nb"},  {"S", "K\n", "v"},  {"S", "K\r", "v"},
      {"S", "K=X", "v"},    {"S]", "K", "v"},    {"S\r\n", "K", "v"}, {"S\n", "K", "v"},
      {"", "K", "v"},       {" \t", "K", "v"},   {"S", "", "v"},      {"S", "  ", "v"},
      {"S", "[K", "v"},     {"S", " ;K", "v"},
  };
  const std::string text = "[S]\r\nK=old\r\n";
  for (const auto& c : cases) {
    EXPECT_FALSE(ValidEntry(c.section, c.key, c.value)) << c.section << "|" << c.key;
    // A refusal gives nullopt and not the old text, so a caller can tell it from an update that
    // changed nothing.
    EXPECT_EQ(Update(text, c.section, c.key, c.value), std::nullopt)
        << c.section << "|" << c.key;
  }
  EXPECT_TRUE(ValidEntry("S", "K", ""));
  // In a value '=', brackets and ';' are allowed, because the value is all that follows the first
  // '=' on the line.
  EXPECT_TRUE(ValidEntry("Setup", "CD Rom", "a=b [c] ;d"));
}

TEST(IniCopyOut, CutsAndTerminates) {
  const struct {
    uint16_t size;
    uint16_t copied;
    const char* text;
  } cases[] = {{1, 0, ""}, {3, 2, "ab"}, {4, 3, "abc"}, {10, 3, "abc"}};
  // The count returned leaves out the NUL: size 3 takes "ab" and the NUL and returns 2. The byte
  // checked last is the one right after the NUL, index 3 in that case.
  for (const auto& c : cases) {
    char buffer[12];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(CopyOut("abc", buffer, c.size), c.copied) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
    EXPECT_EQ(buffer[c.copied + 1], '#') << "wrote past the NUL, size " << c.size;
  }
  char untouched = '#';
  // Size 0 has no room even for the NUL, so nothing at all may be written.
  EXPECT_EQ(CopyOut("abc", &untouched, 0), 0);
  EXPECT_EQ(untouched, '#');
}

}  // namespace
}  // namespace qv::ini
