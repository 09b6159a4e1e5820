#!/usr/bin/env bash
# plot.sh [RESULTS]: turns the tables that run.sh wrote (fanout.tsv,
# exchange.tsv) into one PNG beside them, RESULTS/benchmarks.png, stamped
# with the date and the machine the figures were measured on.  RESULTS is
# run.sh's own default, build/bench; the published figures are plotted
# with bench/plot.sh bench/results.
set -euo pipefail
results=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/bench}
command -v gnuplot >/dev/null || { echo "gnuplot is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }
[ -f "$results/fanout.tsv" ] && [ -f "$results/exchange.tsv" ] ||
    { echo "run bench/run.sh first: no tables in $results" >&2; exit 1; }

stamp=$(cat "$results/machine.txt" 2>/dev/null || echo "unknown machine")
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# One data file per (source size, command): columns N, seconds.
python3 - "$results" "$data" <<'EOF'
import sys, collections
results, data = sys.argv[1], sys.argv[2]
rows = [l.rstrip("\n").split("\t") for l in open(f"{results}/fanout.tsv")][1:]
series = collections.defaultdict(list)
first_fs = rows[0][0]
for fs, size, n, cmd, value in rows:
    if "peak" in cmd:
        continue
    # The default filesystem solid, XFS dashed; the other scratch filesystems are in the tables only.
    if fs != first_fs:
        if not fs.startswith("xfs"):
            continue
        cmd = f"{cmd} on xfs"
    series[(size, cmd)].append((int(n), float(value)))
sizes = sorted({int(r[1]) for r in rows if r[0] == first_fs})[:2]
order = ["fanout io_uring", "fanout POSIX AIO", "floor_512", "floor_traced", "tee", "cp loop"]
for panel, size in enumerate(sizes):
    parts = []
    for name in order + [f"{c} on xfs" for c in order]:
        if (str(size), name) in series:
            # the XFS line dashed, in the colour of its ext4 counterpart
            colour = order.index(name.replace(" on xfs", "")) + 1
            style = f"lc {colour} " + ("dt 2 pt 6" if "xfs" in name else "pt 7")
            path = f"{data}/fanout-{size}-{name.replace(' ', '_')}.dat"
            parts.append(f'"{path}" using 1:2 with linespoints lw 2 {style} title "{name}"')
    with open(f"{data}/panel-{panel}.gp", "w") as f:
        f.write(f'set title "fanout, {size} MiB source"\nplot ' + ", ".join(parts) + "\n")
for (size, cmd), points in series.items():
    with open(f"{data}/fanout-{size}-{cmd.replace(' ', '_')}.dat", "w") as f:
        for n, v in sorted(points):
            f.write(f"{n} {v}\n")
rows = [l.rstrip("\n").split("\t") for l in open(f"{results}/exchange.tsv")][1:]
groups = collections.OrderedDict()
for fs, sizes, cmd, mean, mem in rows:
    groups.setdefault(f"{fs}: {sizes}", {})[cmd] = float(mean)
cmds = ["exchange", "exchange_blocking", "cp through a temporary file", "read-and-write floor (dd)"]
with open(f"{data}/exchange.dat", "w") as f:
    f.write("case " + " ".join(f'"{c}"' for c in cmds) + "\n")
    for case, r in groups.items():
        f.write(f'"{case}" ' + " ".join(str(r.get(c, "NaN")) for c in cmds) + "\n")
EOF

gnuplot <<EOF
set terminal pngcairo size 1400,1000 font "DejaVu Sans,11"
set output "$results/benchmarks.png"
set multiplot title "fanout and exchange — $stamp" font ",13"
set grid
set key top left noenhanced
set logscale xy
set xtics (1, 4, 16, 64)
set xlabel "copies (N)"
set ylabel "wall time, s"
set size 0.5,0.5
set origin 0, 0.47
load "$data/panel-0.gp"
set origin 0.5, 0.47
if (system("test -f $data/panel-1.gp && echo 1") eq "1") { load "$data/panel-1.gp" }
unset logscale
set logscale y
set size 1,0.47
set origin 0,0
set title "exchange (log scale)"
set xlabel ""
set xtics nomirror rotate by -15 font ",9"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key below horizontal
plot "$data/exchange.dat" using 2:xtic(1) title columnhead(2), \
     "" using 3 title columnhead(3), "" using 4 title columnhead(4), "" using 5 title columnhead(5)
unset multiplot
EOF
echo "wrote $results/benchmarks.png"
