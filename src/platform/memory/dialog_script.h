// Dialogs of the unit tests: each dialog runs from a script of user actions,
// and what it showed is recorded.
//
//   DialogScript script;
//   mem.SetDialogUi(&script);
//   script.Expect(500, {Act::Type(1001, "PC-ONE"), Act::Check(1004), Act::Press(101)});
//   REGISTERWORKSTATIONINSTALL(0, "C:\\SETUP.INI");
//   script.Showings()[0].boxes ...
//
// A dialog with no script queued cannot be created (DialogBox gives -1).  A
// script that leaves its dialog open ends it with the close box.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/dialog_ui.h"

namespace qv {

class DialogScript : public DialogUi {
 public:
  struct Act {
    enum class Kind { kType, kCheck, kUncheck, kFocus, kTab, kBackTab, kPress, kEnter, kClose,
                      kCall };
    Kind kind;
    int16_t id = 0;
    std::string text;
    std::function<void()> call = {};  // kCall: run by the test while the dialog is up

    static Act Type(int16_t id, std::string text) { return {Kind::kType, id, std::move(text)}; }
    static Act Check(int16_t id) { return {Kind::kCheck, id, {}}; }    // clicks it when unchecked
    static Act Uncheck(int16_t id) { return {Kind::kUncheck, id, {}}; }  // clicks it when checked
    static Act Focus(int16_t id) { return {Kind::kFocus, id, {}}; }
    static Act Tab() { return {Kind::kTab, 0, {}}; }
    static Act BackTab() { return {Kind::kBackTab, 0, {}}; }
    static Act Press(int16_t id) { return {Kind::kPress, id, {}}; }
    static Act Enter() { return {Kind::kEnter, 0, {}}; }
    static Act Close() { return {Kind::kClose, 0, {}}; }
    static Act Call(std::function<void()> f) { return {Kind::kCall, 0, {}, std::move(f)}; }
  };

  struct Box {
    uint16_t dialog;  // handle of the dialog it was shown over
    std::string text;
    std::string caption;
    uint16_t style;
  };

  // The state of the dialog at some moment.
  struct Snapshot {
    bool open = false;
    int16_t focus = 0;
    Rect window;
    std::map<int16_t, std::string> texts;  // the edit controls
    std::map<int16_t, bool> checks;        // the check boxes
  };

  // One showing of a dialog.
  struct Showing {
    int16_t dialog_id = 0;
    uint16_t handle = 0;
    Snapshot start;                // as the user first saw it (after WM_INITDIALOG)
    std::vector<Snapshot> after;   // after each action, in order
    std::vector<Box> boxes;        // message boxes shown over it
    bool closed_by_script = false; // the actions ran out with the dialog open
  };

  // Queues the actions for the next showing of dialog `dialog_id`.
  void Expect(int16_t dialog_id, std::vector<Act> actions);
  // Answers for the next message boxes over a dialog; without one, a box is
  // answered OK (No for a Yes/No box).
  void QueueBoxAnswers(std::vector<int16_t> answers);
  // Called for every box over a dialog before the queue; may act, and give an
  // answer, or 0 to fall through to the queue.
  void OnBox(std::function<int16_t(const Box&)> responder) { on_box_ = std::move(responder); }
  void SetDesktop(Rect desktop) { desktop_ = desktop; }
  void SetFrame(Rect frame) { frame_ = frame; }

  const std::vector<Showing>& Showings() const { return runs_; }
  int Pending() const;  // scripts queued and not yet used

  // ---- DialogUi ---------------------------------------------------------------
  Rect Desktop() override { return desktop_; }
  Rect Frame() override { return frame_; }
  std::unique_ptr<DialogView> Create(const DialogTemplate& tmpl) override;

 private:
  class View;

  std::map<int16_t, std::deque<std::vector<Act>>> scripts_;
  std::deque<int16_t> box_answers_;
  std::function<int16_t(const Box&)> on_box_;
  std::vector<Showing> runs_;
  Rect desktop_{0, 0, 640, 480};
  Rect frame_{0, 0, 0, 0};
};

}  // namespace qv
