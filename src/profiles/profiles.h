// Profiles: the profile record and option block, the profile operations and
// the merge that gives an installation its effective options.
#pragma once

#include "qv_regis.h"

namespace qv {

// Fills `record` with the Default profile for the database directory.
void MakeDefaultProfile(const char* directory, ProfileRecord* record);

// Replaces the record's options by its effective options: its own where its
// override_mask says so, its profile's elsewhere.  Unchanged when the record
// names no profile or the profile is not found.
void MergeProfileOptions(InstallRecord* record);

}  // namespace qv
