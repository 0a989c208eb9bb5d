// The operating-system services the module calls: Windows' own on Windows, and
// the POSIX stand-ins of the same names elsewhere.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "platform/windows/win_services.h"
#endif
