#!/usr/bin/env bash
# Every row of the forwarding-speed table (bench/README.md) in one Release
# tree, the floor beside it: `runs` rounds (default 3) of forward_bench,
# acl_bench and tables_bench, one after the other, pinned to one core.
#
#   bench/issue12.sh [--tree DIR] [--core N] [--runs N] [--out FILE]
#
# Prints per round the figure of each row and its ratio to the floor of the
# same forward_bench run, then the range over the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build/bench
core=13
runs=3
out=
while [ $# -gt 0 ]; do
  case $1 in
    --tree) tree=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "issue12.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$tree/forward_bench" ] || {
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DVANTL_TESTS=OFF >/dev/null
  cmake --build "$tree" -j8 >/dev/null
}
json=$(mktemp -d)
trap 'rm -rf "$json"' EXIT
# One program's cases, pinned, their results as JSON.
bench() {
  taskset -c "$core" "$tree/$1_bench" --benchmark_filter="$2" \
    --benchmark_out="$json/$1.$r.json" --benchmark_out_format=json >/dev/null 2>&1
}
for r in $(seq "$runs"); do
  bench forward .
  bench acl 'Plain|InAcl/2'
  bench tables 'TreeInsert|TreeDelete|TreeMemory|Route4Command|TableInsertDelete'
done
/usr/bin/python3 - "$json" "$runs" <<'EOF' | tee ${out:+"$out"}
import json, sys
d, runs = sys.argv[1], int(sys.argv[2])
def load(kind, r):
    return {b['name']: b for b in json.load(open(f'{d}/{kind}.{r}.json'))['benchmarks']}
rows = [  # (label, file, benchmark, counter, unit, scale)
    ('floor: CPU-port injection', 'forward', 'BM_Floor_CpuInjection', 'ns_per_packet', 'ns', 1),
    ('IPv4, 1 route', 'forward', 'BM_Ipv4_OneRoute', 'ns_per_packet', 'ns', 1),
    ('IPv4, 1 route, burst', 'forward', 'BM_Ipv4_OneRoute_Burst', 'ns_per_packet', 'ns', 1),
    ('IPv4, 1M routes, 1,024 destinations', 'forward', 'BM_Ipv4_1MRoutes_1024Destinations', 'ns_per_packet', 'ns', 1),
    ('  ... burst', 'forward', 'BM_Ipv4_1MRoutes_1024Destinations_Burst', 'ns_per_packet', 'ns', 1),
    ('IPv4, 1M routes, random destinations', 'forward', 'BM_Ipv4_1MRoutes_RandomDestinations', 'ns_per_packet', 'ns', 1),
    ('  ... burst', 'forward', 'BM_Ipv4_1MRoutes_RandomDestinations_Burst', 'ns_per_packet', 'ns', 1),
    ('IPv6, 100k routes', 'forward', 'BM_Ipv6_100kRoutes', 'ns_per_packet', 'ns', 1),
    ('  ... burst', 'forward', 'BM_Ipv6_100kRoutes_Burst', 'ns_per_packet', 'ns', 1),
    ('IPv4 VLAN in and out', 'forward', 'BM_Ipv4_VlanInAndOut', 'ns_per_packet', 'ns', 1),
    ('acl_bench: IPv4 plain', 'acl', 'BM_Ipv4_Plain', 'ns_per_packet', 'ns', 1),
    ('ACL, 1,000 rules, last matches', 'acl', 'BM_Ipv4_InAcl/2', 'ns_per_packet', 'ns', 1),
    ('insert 1M IPv4 prefixes (tree)', 'tables', 'BM_TreeInsert_1M/iterations:1/manual_time', 'inserts', 'k/s', 1e-3),
    ('"route4" through doOneCommand', 'tables', 'BM_Route4Command_1M/iterations:1/manual_time', 'lines', 'k/s', 1e-3),
    ('delete 1M routes', 'tables', 'BM_TreeDelete_1M/iterations:1/manual_time', 'deletes', 'k/s', 1e-3),
    ('memory, 1M IPv4 routes', 'tables', 'BM_TreeMemory_Ipv4_1M/iterations:1/manual_time', 'bytes_per_route', 'B/route', 1),
    ('memory, 1M IPv6 routes', 'tables', 'BM_TreeMemory_Ipv6_1M/iterations:1/manual_time', 'bytes_per_route', 'B/route', 1),
    ('sorted table, 1,000 random inserts', 'tables', 'BM_TableInsertDelete/1000/manual_time', 'inserts_per_s', 'k/s', 1e-3),
    ('sorted table, 100,000 random inserts', 'tables', 'BM_TableInsertDelete/100000/manual_time', 'inserts_per_s', 'k/s', 1e-3),
    ('sorted table, 1,000,000 random inserts', 'tables', 'BM_TableInsertDelete/1000000/manual_time', 'inserts_per_s', 'k/s', 1e-3),
    ('sorted table, 100,000 deletes', 'tables', 'BM_TableInsertDelete/100000/manual_time', 'deletes_per_s', 'k/s', 1e-3),
]
data = {k: [load(k, r) for r in range(1, runs + 1)] for k in ('forward', 'acl', 'tables')}
floors = [data['forward'][r]['BM_Floor_CpuInjection']['ns_per_packet'] for r in range(runs)]
print('%-40s %s' % ('row', '  '.join('run %d (x floor)' % (r + 1) for r in range(runs))))
for label, kind, name, counter, unit, scale in rows:
    cells, values, ratios = [], [], []
    for r in range(runs):
        b = data[kind][r].get(name)
        if b is None or counter not in b:
            cells.append('-')
            continue
        v = b[counter] * scale
        values.append(v)
        if unit == 'ns':
            ratios.append(v / floors[r])
            cells.append('%.1f %s (%.2f)' % (v, unit, v / floors[r]))
        else:
            cells.append('%.0f %s' % (v, unit))
    rng = ''
    if values:
        rng = 'range %.1f-%.1f %s' % (min(values), max(values), unit)
        if ratios:
            rng += ', x floor %.2f-%.2f' % (min(ratios), max(ratios))
    print('%-40s %s | %s' % (label, '  '.join(cells), rng))
EOF
