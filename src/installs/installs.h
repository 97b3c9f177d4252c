// Installations: lookup by machine name, registering and removing, reading
// and updating.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "qv_regis.h"
#include "store/store.h"

namespace qv {

// Finds the installation named `machine_name`.  Result: its position in the
// index copy handed over at `index_out`, or -1 (nothing handed over, no lock
// held).  With `lock` the record's 384 bytes are locked for the caller.
int32_t FindInstall(FileHandle handle, const char* machine_name, Index* index_out,
                    InstallRecord* record_buffer, int16_t lock);

}  // namespace qv
