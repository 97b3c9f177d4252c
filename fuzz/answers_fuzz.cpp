// Fuzz target: the answers file of unattended setups.
//
// Input: the text of an answers file.  It is parsed for every dialog of the
// library.  Checks:
//   - a refused file says which line, and a parsed one gives only actions
//     that fit the dialog's controls (text for edit fields, 0 or 1 for check
//     boxes, presses of push buttons);
//   - written out again in the plain form and parsed, it gives the same
//     actions.
// A file that every dialog accepts is then answered for real: the three
// registration dialogs and the reboot question run through the dialog
// procedures on the in-memory platform, as an unattended setup runs them,
// and the library must come back from each with no handle left open.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "fuzz_check.h"
#include "platform/memory/memory_platform.h"
#include "platform/answers_dialogs.h"
#include "qv_regis.h"
#include "setup/dialog_templates.h"

namespace qv::fuzz {
namespace {

constexpr char kSettingsPath[] = "C:\\SETUP\\SETUP.INI";

const ControlTemplate* ControlOf(const DialogTemplate& tmpl, int16_t id) {
  for (const ControlTemplate& c : tmpl.controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool Fits(const DialogTemplate& tmpl, const Answer& a) {
  const ControlTemplate* c = ControlOf(tmpl, a.id);
  switch (a.kind) {
    case Answer::Kind::kText: return c && KindOf(*c) == ControlKind::kEdit;
    case Answer::Kind::kCheck: return c && KindOf(*c) == ControlKind::kCheckBox;
    case Answer::Kind::kPress: return c && KindOf(*c) == ControlKind::kPushButton;
    case Answer::Kind::kEnter:
    case Answer::Kind::kClose: return true;
  }
  return false;
}

// A text in double quotes, a double quote within it doubled.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out + "\"";
}

// The sections in the plain form: one "[id]" per section, one line per
// action, texts in quotes.
std::string WriteOut(int16_t id, const std::vector<std::vector<Answer>>& sections) {
  std::string text;
  for (const auto& section : sections) {
    text += "[" + std::to_string(id) + "]\n";
    for (const Answer& a : section) {
      switch (a.kind) {
        case Answer::Kind::kText: text += std::to_string(a.id) + "=" + Quoted(a.text) + "\n"; break;
        case Answer::Kind::kCheck: text += std::to_string(a.id) + (a.checked ? "=1\n" : "=0\n"); break;
        case Answer::Kind::kPress: text += "button=" + std::to_string(a.id) + "\n"; break;
        case Answer::Kind::kEnter: text += "button=enter\n"; break;
        case Answer::Kind::kClose: text += "button=close\n"; break;
      }
    }
  }
  return text;
}

bool Same(const std::vector<std::vector<Answer>>& a, const std::vector<std::vector<Answer>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      const Answer &x = a[i][j], &y = b[i][j];
      if (x.kind != y.kind || x.id != y.id || x.text != y.text || x.checked != y.checked) {
        return false;
      }
    }
  }
  return true;
}

// Parses the text for one dialog; true when it was accepted.
bool CheckParse(std::string_view text, const DialogTemplate& tmpl) {
  std::vector<std::vector<Answer>> sections;
  std::string error;
  if (!ParseAnswers(text, tmpl, &sections, &error)) {
    Check(error.rfind("line ", 0) == 0, "answers-error", "dialog %d: the error \"%s\" names no line",
          tmpl.id, error.c_str());
    return false;
  }
  for (const auto& section : sections) {
    for (const Answer& a : section) {
      Check(Fits(tmpl, a), "answers-fit", "dialog %d: an action for control %d that does not fit",
            tmpl.id, a.id);
    }
  }
  const std::string again = WriteOut(tmpl.id, sections);
  std::vector<std::vector<Answer>> reparsed;
  std::string error2;
  Check(ParseAnswers(again, tmpl, &reparsed, &error2) && Same(sections, reparsed),
        "answers-roundtrip", "dialog %d: written out and parsed again, the actions differ (%s)",
        tmpl.id, error2.c_str());
  return true;
}

// A file of this process for the answers, which the dialogs read afresh.
const std::string& AnswersPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qv-answers-fuzz-" +
           std::to_string(getpid()) + ".ini";
  }();
  return path;
}

void RunDialogs(std::string_view text) {
  {
    std::FILE* f = std::fopen(AnswersPath().c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  MemoryPlatform mem;
  AnswersDialogUi ui(AnswersPath());
  mem.SetDialogUi(&ui);
  LibraryStart(mem);
  const int16_t results[] = {REGISTERWORKSTATIONINSTALL(0, kSettingsPath),
                             REGISTERSERVERINSTALL(0, kSettingsPath),
                             REGISTERSINGLEUSERINSTALL(0, kSettingsPath),
                             DOYOUWANTTOREBOOT(0)};
  for (int16_t r : results) {
    Check(r >= -1 && r <= 2, "dialog-result", "a dialog ended with %d", r);
  }
  Check(mem.OpenHandleCount() == 0, "handle-leak", "%d handles open after the dialogs",
        mem.OpenHandleCount());
  WEP(0);
  std::remove(AnswersPath().c_str());
}

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool all_accepted = true;
  for (const qv::DialogTemplate& tmpl : qv::DialogTemplates()) {
    all_accepted = qv::fuzz::CheckParse(text, tmpl) && all_accepted;
  }
  if (all_accepted) qv::fuzz::RunDialogs(text);
  return 0;
}
