/*
 * Kernel services for hosts and tests, beyond those the filter imports:
 * reading back palettes, and the fault injection, misuse record and counters
 * that tests use. Exported by name only.
 *
 * Blocks from 174 and 175 come filled with 0xCD, and a freed block is
 * overwritten with 0xDD before it goes back to the system.
 */
#ifndef ZREPS_PLATFORM_KERNEL_HOST_H
#define ZREPS_PLATFORM_KERNEL_HOST_H

#include "frame/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies up to maxEntries 4-byte entries of a palette made by zrMakePalette
 * into entries and returns the palette's entry count; -1 for an unknown handle. */
ZR_KERNEL_API int32_t FLT_CALL zrPaletteEntries(FltUserWord palette, uint8_t* entries, int32_t maxEntries) FLT_NOEXCEPT;
/* Releases a palette; unknown handles are ignored. */
ZR_KERNEL_API void FLT_CALL zrReleasePalette(FltUserWord palette) FLT_NOEXCEPT;

/* Opens a read-only handle over a private copy of size bytes, for fuzzing and
 * tests that need no file; reads, seeks and close behave as for a real file. */
ZR_KERNEL_API int32_t FLT_CALL zrOpenMemory(const void* bytes, int32_t size) FLT_NOEXCEPT;
/* The same over the caller's bytes without a copy: they must stay as they are
 * until the handle is closed. For hosts that hold a file in memory already. */
ZR_KERNEL_API int32_t FLT_CALL zrOpenMemoryView(const void* bytes, int32_t size) FLT_NOEXCEPT;

/* Streams: a descriptor that reads once (a pipe, a terminal), read by several
 * handles in turn. Each handle of zrOpenStream reads from the stream's start:
 * the bytes already read come from the first keepLimit bytes the stream keeps,
 * the others from the descriptor as they come (a forward seek reads up to the
 * place). After zrStreamStopKeeping nothing more is kept, and a read of a byte
 * that came and was not kept fails. Sizes are unknown: seeking from the end
 * fails. The caller keeps the descriptor open while a handle reads it. */
ZR_KERNEL_API int32_t FLT_CALL zrMakeStream(int32_t descriptor, int32_t keepLimit) FLT_NOEXCEPT; /* id, or -1 */
ZR_KERNEL_API int32_t FLT_CALL zrOpenStream(int32_t stream) FLT_NOEXCEPT;                         /* a handle */
ZR_KERNEL_API void FLT_CALL zrStreamStopKeeping(int32_t stream) FLT_NOEXCEPT;
/* Handles still open keep reading; the id is gone. */
ZR_KERNEL_API void FLT_CALL zrReleaseStream(int32_t stream) FLT_NOEXCEPT;

/* Fault injection, process-wide. n counts calls from the moment of the call:
 * 1 is the next one; 0 switches the fault off. */
ZR_KERNEL_API void FLT_CALL zrTestFailAllocation(int32_t n) FLT_NOEXCEPT;     /* 174 and 175 return null */
ZR_KERNEL_API void FLT_CALL zrTestShortWrite(int32_t n, int32_t count) FLT_NOEXCEPT; /* writes at most count bytes, reports them */
ZR_KERNEL_API void FLT_CALL zrTestFailRead(int32_t n) FLT_NOEXCEPT;           /* delivers nothing, returns -1 */
ZR_KERNEL_API void FLT_CALL zrTestFailOpen(int32_t n) FLT_NOEXCEPT;           /* returns -1 */
/* Clears every fault and every counter below, except the live counts. */
ZR_KERNEL_API void FLT_CALL zrTestReset(void) FLT_NOEXCEPT;

/* Misuse: a call outside the documented contract (ordinal 175 with other
 * arguments than ZR_SECTION_RECORD_SIZE and 1) is refused and recorded, and
 * said on standard error ("ZRBASE32: misuse: ..."). The environment variable
 * ZRBASE32_MISUSE=abort makes the kernel abort the process after saying so,
 * so that a program run as a process in a test cannot hide one; "quiet" only
 * records, "print" says so and goes on (the default, except under
 * AddressSanitizer, where it is "abort").
 * zrTestTakeMisuses returns how many were recorded since its last call, copies
 * the first one's description into description (size bytes, terminated; may
 * be null) and forgets them. */
ZR_KERNEL_API int32_t FLT_CALL zrTestTakeMisuses(char* description, int32_t size) FLT_NOEXCEPT;
/* keep 1: this process only records misuses, whatever ZRBASE32_MISUSE says
 * (a test program that checks them itself); 0: as the variable says. */
ZR_KERNEL_API void FLT_CALL zrTestKeepMisuses(int32_t keep) FLT_NOEXCEPT;

/* Counters, process-wide. */
ZR_KERNEL_API int32_t FLT_CALL zrTestLiveAllocations(void) FLT_NOEXCEPT;  /* blocks not yet freed */
ZR_KERNEL_API int32_t FLT_CALL zrTestOpenHandles(void) FLT_NOEXCEPT;      /* handles not yet closed */
ZR_KERNEL_API int32_t FLT_CALL zrTestLivePalettes(void) FLT_NOEXCEPT;
ZR_KERNEL_API int32_t FLT_CALL zrTestAllocationCalls(void) FLT_NOEXCEPT;  /* since the last reset */
ZR_KERNEL_API int32_t FLT_CALL zrTestReadCalls(void) FLT_NOEXCEPT;
ZR_KERNEL_API int32_t FLT_CALL zrTestWriteCalls(void) FLT_NOEXCEPT;
ZR_KERNEL_API int32_t FLT_CALL zrTestSeekCalls(void) FLT_NOEXCEPT;
ZR_KERNEL_API int32_t FLT_CALL zrTestOpenCalls(void) FLT_NOEXCEPT;
ZR_KERNEL_API int32_t FLT_CALL zrTestCloseCalls(void) FLT_NOEXCEPT;
/* Peak of the bytes held in live blocks since the last reset. */
ZR_KERNEL_API int32_t FLT_CALL zrTestPeakAllocatedBytes(void) FLT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZREPS_PLATFORM_KERNEL_HOST_H */
