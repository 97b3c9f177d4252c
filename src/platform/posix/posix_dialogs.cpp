#include "platform/posix/posix_dialogs.h"

namespace qv {

// No renderer is built into this platform yet: every dialog gives -1.
DialogUi* PosixDialogUi() { return nullptr; }

}  // namespace qv
