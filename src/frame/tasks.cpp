// The database handle of each calling task, and opening the database for it.
#include <cstdio>
#include <new>
#include <string>

#include "frame/frame.h"
#include "frame/messages.h"

namespace qv {

FileHandle GetTaskDbHandle() {
  const TaskId task = P().CurrentTask();
  for (const TaskEntry& entry : M().tasks) {
    if (entry.task == task) return entry.handle;
  }
  return -1;
}

void SetTaskDbHandle(FileHandle handle) {
  const TaskId task = P().CurrentTask();
  for (TaskEntry& entry : M().tasks) {
    if (entry.task == task) {
      entry.handle = handle;
      return;
    }
  }
  try {
    M().tasks.push_back(TaskEntry{task, handle});
  } catch (const std::bad_alloc&) {
    // Nothing is recorded; the caller sees no handle for the task.
  }
}

namespace {

void ShowShareWarning() {
  const auto& l = msg::kShareLines;
  char text[1024];
  std::snprintf(text, sizeof text, "%s\n%s\n%s\n%s\n%s\n\n%s\n%s\n%s\n%s\n%s\n", l[0], l[1], l[2],
                l[3], l[4], l[5], l[6], l[7], l[8], l[9]);
  ShowMessage(0, text, msg::kWarningCaption, QV_MB_OK);
}

}  // namespace

int16_t EnsureDbOpen() {
  if (GetTaskDbHandle() >= 0) return 1;

  if (M().share_seen == 0 && P().ShareInstalled()) M().share_seen = 1;
  if (M().share_seen == 0) ShowShareWarning();  // other tasks may run meanwhile

  char file_name[94];
  GET_DB_FNAME(file_name);
  std::string directory = DirectoryOf(file_name);
  const FileHandle handle = OpenDatabaseFile(directory.c_str(), 0);
  SetTaskDbHandle(handle);
  return GetTaskDbHandle() >= 0 ? 1 : 0;
}

}  // namespace qv
