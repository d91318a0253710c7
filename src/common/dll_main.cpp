// Entry routine of the Windows module. The library has no state of its own
// to set up or tear down; it tells the loader that thread starts and exits
// in the host need not call it.
//
// The compiler runtime's table of the processor's features is filled in by
// a constructor elsewhere, and this module runs none: it is filled in here
// (cpu_features.h says why).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "cpu_features.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        cpu_features_init(); // CPUID only: nothing the loader lock forbids
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}
