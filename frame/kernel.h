/*
 * The imaging kernel's services as the filter and its siblings call them.  On
 * Windows they are imported from ZRBASE32.DLL by ordinal (the number beside
 * each); elsewhere they come from the kernel's shared library by name.
 */
#ifndef ZREPS_FRAME_KERNEL_H
#define ZREPS_FRAME_KERNEL_H

#include "frame/filter_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZR_KERNEL_API __declspec(dllimport)
#if defined(ZRBASE32_BUILDING)
#undef ZR_KERNEL_API
#define ZR_KERNEL_API
#endif
#else
#define ZR_KERNEL_API __attribute__((visibility("default")))
#endif

/* Open flags and permission modes, with the C runtime's values. */
#define ZR_OPEN_READ 0x8000    /* binary, read-only */
#define ZR_OPEN_CREATE 0x8302  /* binary, truncate, create, read-write */
#define ZR_MODE_READ 0x100
#define ZR_MODE_WRITE 0x80

#define ZR_SEEK_SET 0
#define ZR_SEEK_CUR 1
#define ZR_SEEK_END 2

typedef int32_t(FLT_CALL* ZrOpenHook)(const char* fileName, int32_t flags, int32_t mode);
typedef int32_t(FLT_CALL* ZrSeekHook)(int32_t handle, int32_t offset, int32_t origin);
typedef int32_t(FLT_CALL* ZrCloseHook)(int32_t handle);

/* The size of the section record, the one block that 175 allocates (with a
 * count of 1): 24 bytes on the 32-bit target, its natural size on 64-bit
 * systems. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define ZR_SECTION_RECORD_SIZE 24
#else
#define ZR_SECTION_RECORD_SIZE 40
#endif

/* 174 gives a block of any size, its bytes unset; 175 gives a section record
 * only, its bytes unset too. */
ZR_KERNEL_API void* FLT_CALL zrAllocate(int32_t size) FLT_NOEXCEPT;                       /* 174 */
ZR_KERNEL_API void* FLT_CALL zrAllocateRecord(int32_t size, int32_t count) FLT_NOEXCEPT;  /* 175 */
ZR_KERNEL_API void FLT_CALL zrFree(void* block) FLT_NOEXCEPT;                             /* 179 */
ZR_KERNEL_API int32_t FLT_CALL zrOpen(const char* fileName, int32_t flags, int32_t mode) FLT_NOEXCEPT; /* 189 */
ZR_KERNEL_API int32_t FLT_CALL zrRead(int32_t handle, void* buffer, int32_t count) FLT_NOEXCEPT;      /* 190 */
ZR_KERNEL_API int32_t FLT_CALL zrSeek(int32_t handle, int32_t offset, int32_t origin) FLT_NOEXCEPT;   /* 191 */
ZR_KERNEL_API int32_t FLT_CALL zrWrite(int32_t handle, const void* buffer, int32_t count) FLT_NOEXCEPT; /* 192 */
ZR_KERNEL_API int32_t FLT_CALL zrClose(int32_t handle) FLT_NOEXCEPT;                      /* 188 */
/* Each non-null slot holds a hook; the kernel installs it for the calling
 * thread and leaves the hook it replaced in the slot. */
ZR_KERNEL_API void FLT_CALL zrExchangeHooks(ZrOpenHook* openSlot, void* slot2, void* slot3,
                                            ZrSeekHook* seekSlot, ZrCloseHook* closeSlot) FLT_NOEXCEPT; /* 194 */
/* entries: count 4-byte entries, blue, green, red, 0. */
ZR_KERNEL_API FltUserWord FLT_CALL zrMakePalette(const uint8_t* entries, int32_t count) FLT_NOEXCEPT; /* 163 */
ZR_KERNEL_API void FLT_CALL zrSetUpBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                                          int32_t bitsPerPixel) FLT_NOEXCEPT;             /* 134 */

#ifdef __cplusplus
}
#endif

#endif /* ZREPS_FRAME_KERNEL_H */
