// The message boxes of the POSIX platform (internal to the platform).
#pragma once

#include <cstdint>

namespace qv::posix {

// Shows a box on the controlling terminal when the process has one and is in
// its foreground: the caption, the text line by line, the buttons; the answer
// is read from the terminal.  Otherwise, or when the terminal ends before an
// answer, nobody can answer: one line "caption: text" goes to stderr (only
// when no terminal was used) and the box answers No for Yes/No, Cancel where
// there is a Cancel button, Abort for Abort/Retry/Ignore, else OK.
int16_t ShowMessageBox(const char* text, const char* caption, uint16_t style);

}  // namespace qv::posix
