// Dialogs of the unit tests, run from scripts of user actions.
#include "platform/memory/dialog_script.h"

#include "qv_regis.h"

namespace qv {

// Plays queued user actions against a dialog session and records the state after each one. Expect
// queues an action list under a dialog id, and Create moves the oldest list for that id into a
// View along with the index of a new record in runs_. Run then performs the list, while MessageBox
// logs boxes to the same record. The View holds a reference to its DialogScript, which must
// outlive it.
class DialogScript::View final : public DialogView {
 public:
  View(DialogScript& owner, size_t run, std::vector<Act> actions)
      : owner_(owner), run_(run), actions_(std::move(actions)) {}

  void Run(DialogSession& session) override {
    owner_.runs_[run_].handle = session.Handle();
    owner_.runs_[run_].start = Take(session);
    for (const Act& act : actions_) {
      // An action that ends the dialog still gets its snapshot, with open false; the actions left
      // after it are dropped, so `after` can be shorter than the script.
      if (session.Ended()) break;
      Perform(session, act);
      owner_.runs_[run_].after.push_back(Take(session));
    }
    if (!session.Ended()) {
      owner_.runs_[run_].closed_by_script = true;
      session.CloseBox();
    }
  }

  int16_t MessageBox(DialogSession& session, const char* text, const char* caption,
                     uint16_t style) override {
    owner_.runs_[run_].boxes.push_back(Box{session.Handle(), text, caption, style});
    if (owner_.on_box_) {
      // Copied because the callback may open another dialog, and the growth of runs_ would leave a
      // reference into it dangling.
      const Box box = owner_.runs_[run_].boxes.back();
      if (const int16_t answer = owner_.on_box_(box)) return answer;
    }
    if (!owner_.box_answers_.empty()) {
      const int16_t answer = owner_.box_answers_.front();
      owner_.box_answers_.pop_front();
      return answer;
    }
    return (style & 0x000F) == QV_MB_YESNO ? QV_IDNO : QV_IDOK;
  }

 private:
  static void Perform(DialogSession& session, const Act& act) {
    switch (act.kind) {
      case Act::Kind::kType:
        session.SetFocus(act.id);
        session.TypeText(act.id, act.text);
        break;
      case Act::Kind::kCheck:
        // Toggle flips the box, so the current state is tested first; checking a checked box does
        // nothing.
        if (!session.Checked(act.id)) session.Toggle(act.id);
        break;
      case Act::Kind::kUncheck:
        if (session.Checked(act.id)) session.Toggle(act.id);
        break;
      case Act::Kind::kFocus:
        session.SetFocus(act.id);
        break;
      case Act::Kind::kTab:
        session.Tab(true);
        break;
      case Act::Kind::kBackTab:
        session.Tab(false);
        break;
      case Act::Kind::kPress:
        session.Press(act.id);
        break;
      case Act::Kind::kEnter:
        session.Enter();
        break;
      case Act::Kind::kClose:
        session.CloseBox();
        break;
      case Act::Kind::kCall:
        if (act.call) act.call();
        break;
    }
  }

  static Snapshot Take(DialogSession& session) {
    Snapshot s;
    s.open = !session.Ended();
    s.focus = session.Focus();
    s.window = session.WindowRect();
    for (const ControlTemplate& c : session.Template().controls) {
      const ControlKind kind = KindOf(c);
      if (kind == ControlKind::kEdit) s.texts[c.id] = session.Text(c.id);
      if (kind == ControlKind::kCheckBox) s.checks[c.id] = session.Checked(c.id);
    }
    return s;
  }

  DialogScript& owner_;
  // An index, not a pointer, since runs_ may reallocate when a nested dialog is created.
  size_t run_;
  std::vector<Act> actions_;
};

void DialogScript::Expect(int16_t dialog_id, std::vector<Act> actions) {
  scripts_[dialog_id].push_back(std::move(actions));
}

void DialogScript::QueueBoxAnswers(std::vector<int16_t> answers) {
  // One queue serves all dialogs: answers go in the order boxes appear, whichever dialog shows
  // them.
  box_answers_.insert(box_answers_.end(), answers.begin(), answers.end());
}

int DialogScript::Pending() const {
  int n = 0;
  for (const auto& [id, queue] : scripts_) n += static_cast<int>(queue.size());
  return n;
}

std::unique_ptr<DialogView> DialogScript::Create(const DialogTemplate& tmpl) {
  auto it = scripts_.find(tmpl.id);
  // A used-up id keeps its empty queue in the map, hence both tests.
  if (it == scripts_.end() || it->second.empty()) return nullptr;
  std::vector<Act> actions = std::move(it->second.front());
  it->second.pop_front();
  runs_.push_back(Showing{});
  runs_.back().dialog_id = tmpl.id;
  return std::make_unique<View>(*this, runs_.size() - 1, std::move(actions));
}

}  // namespace qv
