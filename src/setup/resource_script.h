// The Windows resource script of the dialogs, made from the templates.
#pragma once

#include <string>

namespace qv {

// The text of src/setup/qv_regis.rc.
std::string ResourceScript();

}  // namespace qv
