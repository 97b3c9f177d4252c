// The dialog service of the POSIX platform: answers from the file that
// QV_SETUP_ANSWERS names, else the terminal, else none.
#include "platform/posix/posix_dialogs.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/answers_dialogs.h"
#include "platform/posix/terminal_dialogs.h"

namespace qv {

DialogUi* PosixDialogUi() {
  static std::mutex mu;
  // One service per answers file for the life of the process (it counts the
  // showings of each dialog); never destroyed while a dialog may use it.
  static std::map<std::string, std::unique_ptr<AnswersDialogUi>> answers;
  static TerminalDialogUi terminal;

  std::lock_guard<std::mutex> g(mu);
  const char* path = std::getenv("QV_SETUP_ANSWERS");
  if (path != nullptr && *path != '\0') {
    std::unique_ptr<AnswersDialogUi>& ui = answers[path];
    if (!ui) ui = std::make_unique<AnswersDialogUi>(path);
    return ui.get();
  }
  return TerminalDialogUi::Available() ? &terminal : nullptr;
}

}  // namespace qv
