// The notification entry of ZREPSX32, exported as ordinal 1 beside the three
// filter entries declared in frame/filter_abi.h.
#pragma once

#include "frame/filter_abi.h"
#include "frame/os_services.h"

extern "C" FLT_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) noexcept;
