#!/usr/bin/env bash
# Checks ZREPSX32.DLL from outside, as a host and a kernel see it: the export
# directory names the module itself; exactly DllMain, fltInfo, fltLoad,
# fltSave, fltReason and fltPictureOptions at ordinals 1, 100, 101, 102, 103 and
# 104; the kernel imported by ordinal only;
# no runtime DLL (zlib, the C++ runtime, winpthread) beyond ZRBASE32.DLL and
# Windows' own. The entry and import rules are the first module's, whose check
# this one runs.
set -u
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
dll=$1
here=$(cd "$(dirname "$0")" && pwd)
report=$("$objdump" -p "$dll") || { echo "cannot read $dll"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

name=$(printf '%s\n' "$report" | sed -n 's/^Name[[:space:]]*[0-9a-f]* \(.*\)$/\1/p' | head -n 1)
[ "$name" = "ZREPSX32.DLL" ] || fail "export directory names '$name', want 'ZREPSX32.DLL'"
# zlib is linked in, never imported.
if printf '%s\n' "$report" | grep -qi 'DLL Name: zlib'; then fail "imports zlib"; fi

"$here/../../tests/check_dll_interface.sh" "$dll" "103=fltReason 104=fltPictureOptions" || failures=$((failures + 1))
[ "$failures" -eq 0 ]
