// Load and unload of the DLL: the library's initialization runs when a
// process loads the library, WEP when it unloads it.  The Windows counterpart
// of shared_library.cpp.
//
// DllMain runs under the loader lock: nothing here may wait for another
// thread or load a library.  LibraryStart only sets the module state; WEP
// takes the library lock (free while no other thread is inside the library,
// as none can be while the library is unloaded) and closes the calling
// thread's database handle.  Thread notifications stay on: the runtime's
// per-thread data is released through them.
#ifdef _WIN32

#include <windows.h>

#include "frame/frame.h"
#include "qv_regis.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The platform finds the module by an address inside it
      // (GetModuleHandleExA), so it needs no handle kept from here.
      qv::LibraryStart(qv::DefaultPlatform());
      break;
    case DLL_PROCESS_DETACH:
      // At process exit (reserved non-null) the other threads have been
      // stopped wherever they were, perhaps holding the library lock, and
      // Windows closes every handle: nothing is left to do, and waiting for
      // the lock could wait for ever.  An unload by FreeLibrary ends the
      // library as WEP does.
      if (reserved == nullptr) WEP(0);
      break;
    default:
      break;
  }
  return TRUE;
}

#endif  // _WIN32
