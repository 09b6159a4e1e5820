#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping those already present: as root directly, as a user through sudo.
set -euo pipefail

# build and tests; packaging and the manual pages; static analysis
packages=(cmake g++ make pkg-config libgtest-dev liburing-dev strace xfsprogs e2fsprogs btrfs-progs util-linux python3-fusepy
          dpkg-dev man-db groff-base mandoc lintian clang-tidy cppcheck)
# benchmarks and their plots
[ "${1:-}" = "--bench" ] && packages+=(hyperfine time gnuplot-nox)

missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null; then
    sudo=sudo
else
    echo "install-deps.sh: sudo is not installed; as root, run: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi
# sudo clears the environment, so the variable goes in through env; without
# it a package's configuration could stop the install at a prompt.
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
