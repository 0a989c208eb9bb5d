// Module start-up and shutdown: not built yet.
#include "frame/filter_abi.h"
#include "frame/os_services.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) noexcept { return TRUE; }
