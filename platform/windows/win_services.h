// POSIX stand-ins for the few Windows services the module calls, with the
// same names and results, so that the module's code is the same on Linux.
#pragma once

#include <cstdarg>
#include <cstdint>

using BOOL = int;
using DWORD = uint32_t;
using UINT = unsigned int;
using LPSTR = char*;
using LPCSTR = const char*;
using HINSTANCE = void*;
using HMODULE = void*;
using FARPROC = void (*)();
using LPVOID = void*;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define WINAPI
#define APIENTRY

// Notification reasons handed to a module's DllMain.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOOPENFILEERRORBOX 0x8000u

// Formats into target as printf does, at most 1,024 characters and the terminator, and
// returns the number of characters stored.
int wsprintfA(char* target, const char* format, ...);

// Module services. A module's instance handle here is any address inside it
// (the attach object hands DllMain one); LoadLibraryA's handles are dlopen's.
//
// Copies the full path of the module that contains `module` into buffer, cut to
// size - 1 characters and always terminated, and returns the characters copied;
// size when the path was cut, 0 when it cannot be found. A null module names the
// program itself.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// Sets the process-wide error mode and returns the previous one. There are no
// message boxes to suppress here; the value is only kept.
UINT SetErrorMode(UINT mode);
// Loads the shared object at exactly this path; a name without a slash is taken
// relative to the working directory, never looked for on a search path. Null on
// failure.
HMODULE LoadLibraryA(LPCSTR path);
// The entry exported under this name by that module itself (not by a module it
// depends on), or null.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

// Thread-local slots over thread-specific data keys. Only slots from TlsAlloc
// that have not been freed answer: any other index reads as null and refuses
// values, so that a stray index never touches another library's key.
DWORD TlsAlloc();
LPVOID TlsGetValue(DWORD slot);
BOOL TlsSetValue(DWORD slot, LPVOID value);
BOOL TlsFree(DWORD slot);

// What Windows does when a thread ends: the module that owns these stand-ins
// names the function that plays its thread-detach notification. When a thread
// ends holding a non-null value in a slot, that value is put back for the
// duration of the call, so that the notification finds the thread's data as it
// would on Windows, and the slot is then cleared. Without a notifier, a thread's
// values are simply dropped.
using ThreadDetachNotifier = void (*)();
void SetThreadDetachNotifier(ThreadDetachNotifier notifier);
