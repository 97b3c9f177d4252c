// Load and unload of the shared library: the library's initialization runs
// when the library is loaded, WEP when it is unloaded.
#include "frame/frame.h"
#include "qv_regis.h"

namespace {

__attribute__((constructor)) void LoadLibrary() { qv::LibraryStart(qv::DefaultPlatform()); }

__attribute__((destructor)) void UnloadLibrary() { WEP(0); }

}  // namespace
