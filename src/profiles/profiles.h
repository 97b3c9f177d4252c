// Profiles: the profile record and option block, the profile operations and
// the merge that gives an installation its effective options.
//
// Name lists (NameList, from GET_PROFILE_NAME_LIST and GET_INSTALL_NAME_LIST)
// are arrays allocated with std::malloc/std::calloc whose entries are names
// allocated with std::malloc, each entry a name or null.  FREE_NAME_LIST
// releases them with std::free; every list the library hands out must follow
// that rule.
#pragma once

#include <cstddef>

#include "qv_regis.h"
#include "store/store.h"

namespace qv {

// The profile named `name`, found by reading the slots in order, without
// locks.  Result: its slot (the record in `record`), -1 when no slot holds
// it, -2 when a slot could not be read (reported).  `first_slot`, when given,
// is slot 0 as just read.  Needs the library lock; may wait and prompt.
int FindProfile(FileHandle fd, const Layout& layout, const char* name, ProfileRecord* record,
                const ProfileRecord* first_slot = nullptr);

// Replaces the record's options by its effective options: its own where its
// override_mask says so, its profile's elsewhere.  Unchanged when the record
// names no profile or the profile is not found.
void MergeProfileOptions(FileHandle fd, const Snapshot& snap, InstallRecord* record);

// A stored or given profile name, bounded by its field: true when `name`
// holds a NUL within `width` bytes and is not empty.  A name that fills its
// whole field names no profile.
bool UsableProfileName(const char* name, size_t width);

}  // namespace qv
