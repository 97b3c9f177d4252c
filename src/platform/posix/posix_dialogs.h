// Dialogs on the POSIX platform: the terminal renderer, or answers from the
// file that QV_SETUP_ANSWERS names.
#pragma once

namespace qv {

class DialogUi;

// The dialog service for this process, or null when dialogs cannot be shown
// (no terminal and no answers file).
DialogUi* PosixDialogUi();

}  // namespace qv
