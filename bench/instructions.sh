#!/usr/bin/env bash
# Instructions per packet of benchmark cases, counted by callgrind: repeatable
# on a loaded machine where times are not. For each case the program runs
# under callgrind collecting only inside the entry point (processDataPacket,
# or processDataBurst for the burst cases), and the count is divided by the
# frames handed to sendPack in there (every benchmark frame leaves once).
#
#   bench/instructions.sh build/bench/forward_bench 'BM_Ipv4_OneRoute$' ...
#
# A case name ending in "Burst" (or containing "Burst/") is counted inside
# processDataBurst. Setup outside the entry points costs nothing but time.
set -euo pipefail
program=$1
shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for filter in "$@"; do
  entry=processDataPacket
  case $filter in *Burst*) entry=processDataBurst ;; esac
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" --collect-atstart=no \
    --toggle-collect="$entry" "$program" --benchmark_filter="$filter" \
    --benchmark_min_time=0.2 >/dev/null 2>"$out/log"
  total=$(grep -E '^summary:|^totals:' "$out/cg" | head -1 | awk '{print $2}')
  # Calls of sendPack made inside the entry point.
  frames=$(awk '/^cfn=.*sendPack$/ {getline; split($0, a, /[= ]/); n += a[2]} END {print n + 0}' "$out/cg")
  if [ "$frames" -gt 0 ]; then
    printf '%-50s %8.1f instructions per packet (%s frames)\n' "$filter" \
      "$(echo "$total / $frames" | bc -l)" "$frames"
  else
    printf '%-50s no frame sent\n' "$filter"
  fi
done
