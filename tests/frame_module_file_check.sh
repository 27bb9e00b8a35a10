#!/usr/bin/env bash
# Checks the filter module file itself: it exports nothing by name, imports only the
# seven host operations and C runtime or maths functions, and names no library but
# the C runtime and the maths library.
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ $# -lt 1 ]; then
  echo "usage: $0 MODULE_FILE [NM] [READELF]" >&2
  [ "${1:-}" = "--help" ] && exit 0 || exit 2
fi
module=$1
nm=${2:-nm}
readelf=${3:-readelf}

fail() {
  echo "$module: $*" >&2
  exit 1
}
[ -f "$module" ] || fail "no such file"

host_operations=(NUV_provider_library_handle NUV_register_interface NUV_unregister_interface
  ZEK_mem_alloc_lock ZEK_mem_free_lock ZEK_digital_configuration ZEK_MMX_available)
# Weak references that every shared object's start-up files carry.
start_up_weak=(_ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __gmon_start__)

exported=$("$nm" -D --defined-only "$module")
[ -z "$exported" ] || fail "exports symbols by name: $(echo $exported)"

declare -A imported=()
while read -r type symbol; do
  name=${symbol%%@*}
  case "$name" in
    __cxa_atexit | __cxa_guard_*) fail "has static objects that need the C++ runtime ($symbol)" ;;
  esac
  if [[ "$symbol" == *@GLIBC_* ]]; then continue; fi  # the C runtime and its maths library
  if [[ " ${host_operations[*]} " == *" $symbol "* ]]; then
    imported[$symbol]=1
    continue
  fi
  if [ "$type" = w ] && [[ " ${start_up_weak[*]} " == *" $symbol "* ]]; then continue; fi
  fail "imports $symbol, which is neither a host operation nor a C runtime function"
done < <("$nm" -D --undefined-only "$module")

for operation in "${host_operations[@]}"; do
  [ -n "${imported[$operation]:-}" ] || fail "does not import the host operation $operation"
done

while read -r needed; do
  case "$needed" in
    libc.so.* | libm.so.*) ;;
    *qrx32*) fail "names the host library file ($needed)" ;;
    *) fail "needs $needed" ;;
  esac
done < <("$readelf" -dW "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')

echo "$module: exports nothing, imports the host operations and the C runtime only"
