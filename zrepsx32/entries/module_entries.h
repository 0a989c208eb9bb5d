// The notification entry of ZREPSX32, exported as ordinal 1 beside the three
// filter entries declared in frame/filter_abi.h, and its own entry fltReason,
// ordinal 103.
#pragma once

#include "frame/filter_abi.h"
#include "frame/os_services.h"

extern "C" FLT_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) noexcept;
extern "C" FLT_EXPORT int32_t FLT_CALL fltReason(char* buffer, int32_t size) noexcept;
