// Entry routine of the Windows module. The library has no state of its own
// to set up or tear down; it tells the loader that thread starts and exits
// in the host need not call it.
//
// The compiler runtime's record of the processor's features is filled in by
// a constructor elsewhere, and this module runs none: it is filled in here,
// before any thread of the host can call in, so that concurrent first
// queries do not race on it. The queries still call __builtin_cpu_init
// (which returns at once once the record is filled in) for safety.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        __builtin_cpu_init(); // CPUID only: nothing the loader lock forbids
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}
