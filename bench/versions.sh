#!/usr/bin/env bash
# The exchange programs of this tree against those of another commit, side
# by side with hyperfine, on the default filesystem and (as root) a
# loop-mounted XFS with reflink: a dense pair, a long tail, and a pair with
# data in every other 4 KiB block, where the reservations of holes work.
#
#   bench/versions.sh COMMIT
#
# Settings (environment): RUNS=5, MIB=64 (the larger file of each pair),
# XFS=1 (0 skips the XFS runs), BUILD=build, WORK=where the scratch
# directory is made (default /var/tmp).
# Prints one table of mean times and the ratio new / old.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: bench/versions.sh COMMIT" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
git -C "$root" rev-parse --verify --quiet "$1^{commit}" >/dev/null ||
    { echo "bench/versions.sh: $1 is not a commit of $root" >&2; exit 2; }
build=${BUILD:-$root/build}
runs=${RUNS:-5}
mib=${MIB:-64}
command -v hyperfine >/dev/null || { echo "hyperfine is missing: bash scripts/install-deps.sh --bench" >&2; exit 1; }

# A directory of its own, even inside a WORK the user names: only that is
# removed at the end.
mkdir -p "${WORK:-/var/tmp}"
work=$(mktemp -d "${WORK:-/var/tmp}/fx-versions.XXXXXX")
mnt=""
cleanup() {
    if [ -n "$mnt" ] && mountpoint -q "$mnt"; then umount "$mnt"; fi
    git -C "$root" worktree remove --force "$work/old-src" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target exchange exchange_blocking >/dev/null
git -C "$root" worktree add --detach "$work/old-src" "$1" >/dev/null 2>"$work/git.log" ||
    { echo "bench/versions.sh: cannot check out $1: $(tail -1 "$work/git.log")" >&2; exit 1; }
cmake -S "$work/old-src" -B "$work/old-build" >/dev/null
cmake --build "$work/old-build" -j"$(nproc)" --target exchange exchange_blocking >/dev/null

# make_pair DIR LAYOUT: a and b in DIR.
make_pair() {
    python3 - "$1" "$2" "$mib" <<'EOF'
import os, sys
where, layout, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = mib << 20
# Data in [offset, offset + piece) of every `step` bytes, holes between.
def write(path, size, step, piece):
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in range(0, size, step):
            f.seek(offset)
            f.write(os.urandom(min(piece, size - offset)))
dense = 1 << 20
if layout == "dense":
    write(where + "/a", size, dense, dense); write(where + "/b", size, dense, dense)
elif layout == "tail":
    write(where + "/a", size, dense, dense); write(where + "/b", 1 << 20, dense, dense)
else:
    write(where + "/a", size, dense, dense); write(where + "/b", size, 8192, 4096)
EOF
}

printf '| filesystem | pair | program | old (s) | new (s) | new / old |\n|---|---|---|---|---|---|\n'
compare_on() {
    local dir=$1 label=$2 layout program json
    for layout in dense tail every-other-block; do
        make_pair "$dir" "$layout"
        for program in exchange exchange_blocking; do
            json=$work/result.json
            # Each run exchanges the pair once more, which is the same work.
            hyperfine -N --runs "$runs" --warmup 1 --export-json "$json" \
                "$work/old-build/exchange/$program $dir/a $dir/b" \
                "$build/exchange/$program $dir/a $dir/b" >/dev/null
            python3 - "$json" "$label" "$layout" "$program" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
old, new = r[0]["mean"], r[1]["mean"]
print(f"| {sys.argv[2]} | {sys.argv[3]} | {sys.argv[4]} | {old:.3f} ± {r[0]['stddev']:.3f} | "
      f"{new:.3f} ± {r[1]['stddev']:.3f} | {new / old:.2f} |")
EOF
        done
        rm -f "$dir/a" "$dir/b"
    done
}

mkdir -p "$work/default"
compare_on "$work/default" "$(df --output=fstype "$work" | tail -1)"
if [ "${XFS:-1}" = 1 ] && [ "$(id -u)" = 0 ] && command -v mkfs.xfs >/dev/null; then
    truncate -s 1G "$work/xfs.img"
    mkfs.xfs -q -m reflink=1 "$work/xfs.img"
    mnt=$work/mnt
    mkdir -p "$mnt"
    mount -o loop "$work/xfs.img" "$mnt"
    compare_on "$mnt" "xfs (loop)"
fi
