#!/usr/bin/env bash
# Checks that the phaser core's objects stand alone: every symbol they leave
# undefined belongs to the C runtime, its maths library, the C++ runtime or the
# compiler's own support code, so that any front end can link them without a host.
# A host operation, an interface entry or a module-wide variable fails the check.
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ $# -lt 2 ]; then
  echo "usage: $0 NM OBJECT..." >&2
  [ "${1:-}" = "--help" ] && exit 0 || exit 2
fi
nm=$1
shift

# The C and maths library functions the core may call. A new one goes here once
# it is known to be part of the C runtime on every platform the core is built for.
c_runtime=(pow llrint lrint fabs floor ceil exp exp2 log log2 sqrt sin cos tan
  memset memcpy memmove)

# Whether a symbol belongs to a runtime: the list above, or the C++ runtime's and
# the compiler's support code (stack protector, position-independent code,
# 64-bit division on 32-bit processors, sanitizer hooks).
runtime_symbol() {
  local name=${1#__imp_}  # a DLL import of the same name
  # 32-bit Windows objects put one more underscore before every C-level name.
  for candidate in "$name" "${name#_}"; do
    [[ " ${c_runtime[*]} " == *" $candidate "* ]] && return 0
    case "$candidate" in
      __stack_chk_* | _GLOBAL_OFFSET_TABLE_ | __x86.get_pc_thunk.*) return 0 ;;
      __*di3 | __*di4 | ___chkstk* | __chkstk* | _alloca) return 0 ;;  # libgcc helpers
      __asan_* | __ubsan_* | __sanitizer_* | __sancov_*) return 0 ;;   # sanitizer builds
      _ZSt* | _ZNSt* | _ZNKSt* | _Znw* | _Zna* | _Zdl* | _Zda* | __cxa_* | __gxx_personality_*) return 0 ;;
    esac
  done
  return 1
}

status=0
for object in "$@"; do
  [ -f "$object" ] || { echo "$object: no such file" >&2; exit 1; }
  while read -r symbol; do
    [ -n "$symbol" ] || continue
    if ! runtime_symbol "$symbol"; then
      echo "$object: refers to $symbol, which belongs to no runtime: the core must stand alone" >&2
      status=1
    fi
  done < <("$nm" -u "$object" | awk '{print $NF}' | grep -v ':$')
done
[ $status -eq 0 ] && echo "phaser core: $# object(s), no symbol beyond the C, C++ and maths runtimes"
exit $status
