// Unattended dialogs: answers from the file that QV_SETUP_ANSWERS names.
//
// The file is read afresh for every dialog.  Its sections are dialog ids; the
// lines of a section are the user's actions, done in their order through the
// dialog procedure, exactly as a person would do them:
//
//   ; workstation registration
//   [500]
//   1001=PC-ONE          type this text into edit field 1001 (replacing it)
//   1002="Room 12 "      quotes keep blanks at the ends
//   1004=1               check box 1004 checked (0: unchecked)
//   button=101           press push button 101 ("enter": the Enter key,
//                        "close": the close box)
//
// The n-th showing of a dialog takes the n-th section of its id (the last one
// again once they are used up); a dialog without a section gets no actions.
// When the actions are done and the dialog is still open, it is ended as the
// close box would end it; should it stay open even then, it fails (-1).
// Message boxes over a dialog are written to stderr and answered OK (No in a
// Yes/No box, Cancel in an OK/Cancel box).  A file that cannot be read, is
// larger than 64 KiB, or holds a line that does not fit the dialog (an id
// the dialog lacks, a check state other than 0 or 1, a button that is not a
// push button) makes the dialog fail (-1), with the reason on stderr.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog_ui.h"

namespace qv {

struct Answer {
  enum class Kind { kText, kCheck, kPress, kEnter, kClose };
  Kind kind;
  int16_t id = 0;
  std::string text;  // kText
  bool checked = false;  // kCheck
};

// The actions of every section of dialog `tmpl` in `file_text`, in file
// order.  false with `error` set when the file is malformed or a line does
// not fit the dialog.
bool ParseAnswers(std::string_view file_text, const DialogTemplate& tmpl,
                  std::vector<std::vector<Answer>>* sections, std::string* error);

class AnswersDialogUi : public DialogUi {
 public:
  explicit AnswersDialogUi(std::string path) : path_(std::move(path)) {}

  Rect Desktop() override { return Rect{0, 0, 320, 200}; }  // an 80 x 25 screen
  Rect Frame() override { return Rect{4, 8, 4, 8}; }
  std::unique_ptr<DialogView> Create(const DialogTemplate& tmpl) override;

 private:
  std::mutex mu_;
  const std::string path_;
  std::map<int16_t, size_t> shown_;  // showings so far, per dialog id
};

}  // namespace qv
