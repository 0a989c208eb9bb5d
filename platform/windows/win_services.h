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

// Text functions. lstrcpyA copies without a bound, as Windows' does: callers size the target.
int lstrlenA(const char* text);
char* lstrcpyA(char* target, const char* source);
int lstrcmpA(const char* left, const char* right);
// Formats into target as printf does, at most 1,024 characters and the terminator, and
// returns the number of characters stored.
int wsprintfA(char* target, const char* format, ...);
