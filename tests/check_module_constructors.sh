#!/usr/bin/env bash
# Checks a native filter module from outside: none of the module's own code
# runs a constructor when the module is loaded, the process attach excepted.
# On Linux the attach is played from a constructor of its own
# (platform/windows/module_attach.cpp), and the others run before or after it
# in the order the linker laid their objects out; one that ran after it would
# set again what the attach had just set up (a thread's reason record given
# back at once, so that the next thread to refuse a file shares it). Windows'
# C runtime runs every constructor before DllMain, so a DLL never shows this.
set -u
nm=${NM:-nm}
module=$1
symbols=$("$nm" "$module") || { echo "cannot read $module"; exit 1; }
# A source file's dynamic initialisation is one local function named after it;
# the C++ runtime's own come from .cc files, and the sanitizers' registrations
# carry a priority (_GLOBAL__sub_I_00099_...) and set nothing of the module's.
found=$(printf '%s\n' "$symbols" | sed -n 's/^[0-9a-f]* [tT] _GLOBAL__sub_I_\(.*\.cpp\)$/\1/p' |
  grep -v -E '^[0-9]{5}_[0-9]+_|^module_attach\.cpp$' | sort -u | tr '\n' ' ')
[ -n "$(printf '%s\n' "$symbols" | grep ' _GLOBAL__sub_I_module_attach\.cpp$')" ] ||
  { echo "FAIL: $module has no process attach"; exit 1; }
if [ -n "$found" ]; then
  echo "FAIL: $module runs constructors of $found(make their state constinit)"
  exit 1
fi
echo "$module: no constructor of its own code runs beside the process attach"
