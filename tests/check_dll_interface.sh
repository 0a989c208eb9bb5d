#!/usr/bin/env bash
# Checks the filter DLL from outside, as a host and a kernel see it: exactly the
# four entries at their ordinals (and the module's own further entries, when
# named), by name and ordinal; every kernel import by
# ordinal; no runtime DLLs beyond ZRBASE32.DLL and Windows' own.
set -u
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
dll=$1
# A module with entries of its own beyond the four names them as
# "ORDINAL=NAME ..." (ZREPSF32: "103=fltReason"; ZREPSX32: "103=fltReason
# 104=fltPictureOptions").
extra=${2:-}
report=$("$objdump" -p "$dll") || { echo "cannot read $dll"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Export address table: "[   0] +base[   1] 1234 Export RVA" lines.
ordinals=$(printf '%s\n' "$report" | sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' |
  sed -n 's/.*+base\[ *\([0-9]*\)\].*/\1/p' | sort -n | tr '\n' ' ')
want_ordinals="1 100 101 102 "
want_names="1=DllMain 100=fltInfo 101=fltLoad 102=fltSave "
for entry in $extra; do
  want_ordinals="$want_ordinals${entry%%=*} "
  want_names="$want_names$entry "
done
[ "$ordinals" = "$want_ordinals" ] || fail "export ordinals are '$ordinals', want '$want_ordinals'"

# Name table: "[  99] fltInfo" lines, the bracket holding ordinal minus base.
base=$(printf '%s\n' "$report" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p')
names=$(printf '%s\n' "$report" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
  while read -r index name; do echo "$((index + base))=$name"; done | sort -t= -k1n | tr '\n' ' ')
[ "$names" = "$want_names" ] || fail "export names are '$names', want '$want_names'"

# Imported DLLs.
dlls=$(printf '%s\n' "$report" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u | tr '\n' ' ')
for name in $dlls; do
  case "$name" in
    ZRBASE32.DLL|KERNEL32.DLL|USER32.DLL|MSVCRT.DLL|ADVAPI32.DLL) ;;
    *) fail "imports $name" ;;
  esac
done
case " $dlls" in *" ZRBASE32.DLL "*) ;; *) fail "does not import ZRBASE32.DLL" ;; esac

# The kernel block: every entry shows <none> as its name, i.e. by ordinal.
kernel=$(printf '%s\n' "$report" | awk '
  /DLL Name:/ { inside = (toupper($3) == "ZRBASE32.DLL"); next }
  inside && /^[[:space:]]*$/ { if (seen) inside = 0; next }
  inside && /vma:/ { next }
  inside { seen = 1; print }')
byName=$(printf '%s\n' "$kernel" | grep -v '<none>' | grep -E '[0-9a-f]+[[:space:]]+[0-9]+' || true)
[ -z "$byName" ] || fail "kernel imports by name: $byName"
imported=$(printf '%s\n' "$kernel" | awk '$3 == "<none>" { print $2 }' | sort -n | tr '\n' ' ')
for ordinal in $imported; do
  case " 134 163 174 175 179 188 189 190 191 192 194 " in *" $ordinal "*) ;; *) fail "imports kernel ordinal $ordinal" ;; esac
done
[ -n "$imported" ] || fail "no kernel import by ordinal found"

if [ "$failures" -eq 0 ]; then
  echo "$dll: exports $want_names; kernel ordinals: $imported; DLLs: $dlls"
  exit 0
fi
exit 1
