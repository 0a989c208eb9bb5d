// ZREPSF32's entries beyond the three that frame/filter_abi.h declares for
// every module: its optional fltReason (ordinal 103) and its notification
// entry (ordinal 1).
#pragma once

#include "frame/filter_abi.h"
#include "frame/os_services.h"

extern "C" FLT_EXPORT int32_t FLT_CALL fltReason(char* buffer, int32_t size) noexcept;
extern "C" FLT_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) noexcept;
