// Entry routine of the Windows module. The library has no state to set up or
// tear down; it only tells the loader that thread starts and exits in the
// host need not call it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}
