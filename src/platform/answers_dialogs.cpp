// Unattended dialogs answered from a file.
#include "platform/answers_dialogs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

namespace qv {
namespace {

// Create reads at most one byte beyond this, so even a huge file costs only 65537 bytes of memory.
constexpr size_t kMaxAnswersFile = 64 * 1024;

// Binary, and not inherited by child processes ('e' is glibc's flag; the
// Windows runtime refuses a mode it does not know, and names it 'N').
#ifdef _WIN32
constexpr char kReadMode[] = "rbN";
#else
constexpr char kReadMode[] = "rbe";
#endif

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are split at '\n' alone, so a CRLF file leaves '\r' at the end; kept, it would make
  // "[500]\r" fail the test for a final ']'.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Only `a` is folded to lower case, so `b` must be given in lower case: "Enter" matches "enter",
// but nothing with a capital in `b` can match.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where a comment starts in `text` (a ';' or '#' that follows a blank), from
// `from` on; npos when none does.
size_t CommentStart(std::string_view text, size_t from) {
  // Starting at 1 keeps text[i - 1] in range. So "1001=;x" has the value ";x", while "1001= ;x"
  // has an empty one.
  for (size_t i = std::max<size_t>(from, 1); i < text.size(); ++i) {
    if ((text[i] == ';' || text[i] == '#') && IsBlank(text[i - 1])) return i;
  }
  return std::string_view::npos;
}

// The value of a line (the text after '='), without its comment.  A value
// that begins with a double quote runs to its closing quote, two double
// quotes within it standing for one; the rest of an unquoted value is its
// text up to a comment.  nullopt for a quoted value that is not closed, or
// is followed by more than blanks and a comment.
std::optional<std::string> ValueOf(std::string_view raw) {
  const size_t first = raw.find_first_not_of(" \t");
  // An empty value is valid, not an error: "1001=" empties the edit field.
  if (first == std::string_view::npos) return std::string();
  if (raw[first] != '"') {
    const size_t comment = CommentStart(raw, first);
    return std::string(Trim(raw.substr(first, comment == std::string_view::npos ? raw.size() - first
                                                                               : comment - first)));
  }
  std::string value;
  size_t i = first + 1;
  for (;; ++i) {
    if (i >= raw.size()) return std::nullopt;  // not closed
    if (raw[i] != '"') {
      value.push_back(raw[i]);
    } else if (i + 1 < raw.size() && raw[i + 1] == '"') {
      // A doubled quote yields one and both are skipped: "5"" pipe" becomes 5" pipe.
      value.push_back('"');
      ++i;
    } else {
      break;
    }
  }
  const std::string_view rest = raw.substr(i + 1);
  const size_t after = rest.find_first_not_of(" \t");
  if (after == std::string_view::npos) return value;
  // `after` is 0 when the mark touches the closing quote, so "x";note is refused and "x" ;note is
  // accepted.
  if ((rest[after] == ';' || rest[after] == '#') && after > 0) return value;
  return std::nullopt;
}

// The whole of `s` must be a decimal number that fits 16 bits: "12a" and "40000" both fail. `*id`
// is meaningful only after true, which is why callers look up the control only then.
bool ParseId(std::string_view s, int16_t* id) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *id);
  return ec == std::errc() && end == s.data() + s.size();
}

const ControlTemplate* ControlOf(const DialogTemplate& tmpl, int16_t id) {
  for (const ControlTemplate& c : tmpl.controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// One line as an action of dialog `tmpl`; false with `error` set.
bool ParseAction(const DialogTemplate& tmpl, std::string_view key, std::string_view value,
                 Answer* out, std::string* error) {
  // Tested before the key is read as an id, since "button" names an action and its value carries
  // the id.
  if (SameWord(key, "button")) {
    if (SameWord(value, "enter")) {
      *out = Answer{Answer::Kind::kEnter, 0, {}, false};
      return true;
    }
    if (SameWord(value, "close")) {
      *out = Answer{Answer::Kind::kClose, 0, {}, false};
      return true;
    }
    int16_t id;
    const ControlTemplate* c = ParseId(value, &id) ? ControlOf(tmpl, id) : nullptr;
    if (c == nullptr || KindOf(*c) != ControlKind::kPushButton) {
      *error = "button=" + std::string(value) + ": not a push button of the dialog";
      return false;
    }
    *out = Answer{Answer::Kind::kPress, id, {}, false};
    return true;
  }
  int16_t id;
  const ControlTemplate* c = ParseId(key, &id) ? ControlOf(tmpl, id) : nullptr;
  if (c != nullptr && KindOf(*c) == ControlKind::kEdit) {
    *out = Answer{Answer::Kind::kText, id, std::string(value), false};
    return true;
  }
  if (c != nullptr && KindOf(*c) == ControlKind::kCheckBox) {
    if (value != "0" && value != "1") {
      *error = std::string(key) + "=" + std::string(value) + ": a check box takes 0 or 1";
      return false;
    }
    *out = Answer{Answer::Kind::kCheck, id, {}, value == "1"};
    return true;
  }
  *error = std::string(key) + ": not an edit field or check box of the dialog";
  return false;
}

// Replays one section's actions against a session. It owns its list, so it depends neither on the
// parsed sections nor on the file once Create has returned.
class AnswersView final : public DialogView {
 public:
  explicit AnswersView(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  void Run(DialogSession& session) override {
    for (const Answer& a : answers_) {
      // Any action may have ended the dialog, for instance a button press; the actions left over
      // are then dropped.
      if (session.Ended()) return;
      switch (a.kind) {
        case Answer::Kind::kText:
          session.SetFocus(a.id);
          session.TypeText(a.id, a.text);
          break;
        case Answer::Kind::kCheck:
          // Toggle only flips, so the current state is compared first: with "1004=1" a box that is
          // already checked is left alone. The state is read at this point, after the effects of
          // earlier actions.
          if (session.Checked(a.id) != a.checked) session.Toggle(a.id);
          break;
        case Answer::Kind::kPress:
          session.Press(a.id);
          break;
        case Answer::Kind::kEnter:
          session.Enter();
          break;
        case Answer::Kind::kClose:
          session.CloseBox();
          break;
      }
    }
    // With no section the loop does nothing and this is the only action.
    if (!session.Ended()) session.CloseBox();
  }

  int16_t MessageBox(DialogSession& /*session*/, const char* text, const char* caption,
                     uint16_t style) override {
    std::fprintf(stderr, "%s: %s\n", caption, text);
    // Only the low four bits choose the answer: style 0x0024 gives 4 and so 7 (No), whatever the
    // higher bits say.
    switch (style & 0x000F) {
      case 0x0001:  // OK / Cancel
        return 2;
      case 0x0004:  // Yes / No
        return 7;
      default:
        return 1;
    }
  }

 private:
  std::vector<Answer> answers_;
};

}  // namespace

// Walks the text once, tracking which section it is in. The first bad line stops it, and
// `sections` may then hold part of the result, so callers must check for failure before using it.
bool ParseAnswers(std::string_view text, const DialogTemplate& tmpl,
                  std::vector<std::vector<Answer>>* sections, std::string* error) {
  sections->clear();
  bool in_dialog = false;  // inside a section of this dialog
  bool in_section = false;
  int line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(start, end - start));
    // For a last line without '\n', `end` is the text size, so `start` passes it and the loop
    // stops.
    start = end + 1;
    ++line_number;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    };
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t comment = CommentStart(line, 0);
      if (comment != std::string_view::npos) line = Trim(line.substr(0, comment));
      int16_t id;
      // The order matters: a lone "[" fails the ']' test before size() - 2 could wrap around, and
      // "[]" leaves an empty id that ParseId refuses.
      if (line.back() != ']' || !ParseId(Trim(line.substr(1, line.size() - 2)), &id)) {
        return fail("a section is a dialog id, such as [500]");
      }
      in_section = true;
      in_dialog = id == tmpl.id;
      // Each heading opens a new list, even for a repeated id or a section without lines, because
      // the position in `sections` is matched to the showing.
      if (in_dialog) sections->emplace_back();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected key=value");
    if (!in_section) return fail("a line before the first section");
    // Lines of other dialogs need only an '=', as their ids cannot be checked against this
    // template.
    if (!in_dialog) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::optional<std::string> value = ValueOf(line.substr(eq + 1));
    if (!value) return fail("a quoted text ends with its closing double quote");
    Answer answer{Answer::Kind::kClose, 0, {}, false};
    std::string why;
    if (!ParseAction(tmpl, key, *value, &answer, &why)) return fail(why);
    sections->back().push_back(std::move(answer));
  }
  return true;
}

std::unique_ptr<DialogView> AnswersDialogUi::Create(const DialogTemplate& tmpl) {
  std::string text;
  std::string error;
  if (std::FILE* f = std::fopen(path_.c_str(), kReadMode)) {
    text.resize(kMaxAnswersFile + 1);  // one byte more tells a file that is too large
    text.resize(std::fread(text.data(), 1, text.size(), f));
    if (std::ferror(f)) error = "cannot be read";
    std::fclose(f);
  } else {
    error = std::strerror(errno);
  }
  std::vector<std::vector<Answer>> sections;
  if (error.empty() && text.size() > kMaxAnswersFile) error = "larger than 64 KiB";
  // The result can be ignored because each failure leaves a non-empty `error`, which is tested
  // next.
  if (error.empty()) ParseAnswers(text, tmpl, &sections, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "QV_SETUP_ANSWERS %s: dialog %d: %s\n", path_.c_str(), tmpl.id,
                 error.c_str());
    return nullptr;
  }
  // Guards the showing counts; taken only now, so reading the file does not hold it.
  std::lock_guard<std::mutex> g(mu_);
  size_t& shown = shown_[tmpl.id];
  std::vector<Answer> answers;
  // With two sections, `shown` values 0, 1 and 2 pick sections 0, 1 and 1. The empty test keeps
  // size() - 1 from wrapping.
  if (!sections.empty()) answers = sections[std::min(shown, sections.size() - 1)];
  // Counted even without a section, but not when the file was refused above.
  ++shown;
  return std::make_unique<AnswersView>(std::move(answers));
}

}  // namespace qv
