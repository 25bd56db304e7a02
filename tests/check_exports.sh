#!/usr/bin/env bash
# The shared library exports exactly what the public headers declare with
# VANTL_API, functions and objects alike, plus the few symbols the toolchain
# adds. Usage: check_exports.sh LIBRARY HEADER_DIR
set -euo pipefail
lib=$1
headers=$2

# Every VANTL_API declaration, joined up to its ';', comments removed; the
# name is the one before the first '(' or '[' or ';', or inside '(*name)'.
expected=$(
  cat "$headers"/*.h |
    sed -e 's://.*$::' |
    perl -0pe 's:/\*.*?\*/::gs' |
    awk '/VANTL_API/ && !/#define/ { decl = ""; open = 1 }
         open { decl = decl " " $0; if ($0 ~ /;/) { print decl; open = 0 } }' |
    sed -E -e 's/.*VANTL_API//' \
      -e 's/\(\s*\*\s*([A-Za-z_][A-Za-z0-9_]*)\s*\).*/ \1/' \
      -e 's/[[(;=].*//' |
    awk '{ print $NF }' | sed 's/^\**//' | sort -u
)
[ -n "$expected" ] || { echo "no VANTL_API declarations found in $headers"; exit 1; }

actual=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort -u)

# Symbols the toolchain adds on its own; each is accepted only here.
toolchain() {
  case $1 in
    _init | _fini) return 0 ;;                # ELF initialisation and finalisation entry points
    _edata | _end | __bss_start) return 0 ;;  # section boundaries older linkers export
    _ZTIF* | _ZTSF*) return 0 ;;              # function-type typeinfo of clang's UBSan call checks
    __odr_asan.*)                             # ASan's one-definition marker of an exported object
      grep -qx "${1#__odr_asan.}" <<<"$expected" ;;
    *) return 1 ;;
  esac
}

status=0
while read -r name; do
  [ -n "$name" ] || continue
  grep -qx "$name" <<<"$expected" || toolchain "$name" || { echo "exported but not declared: $name"; status=1; }
done <<<"$actual"
while read -r name; do
  grep -qx "$name" <<<"$actual" || { echo "declared but not exported: $name"; status=1; }
done <<<"$expected"
[ $status = 0 ] && echo "exports match the $(wc -l <<<"$expected") VANTL_API declarations"
exit $status
