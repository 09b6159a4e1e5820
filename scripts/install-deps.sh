#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping those already present.
set -euo pipefail

# build and tests; packaging and the manual pages; static analysis
packages=(cmake g++ make pkg-config libgtest-dev liburing-dev strace xfsprogs e2fsprogs util-linux python3-fusepy
          dpkg-dev man-db groff-base mandoc lintian clang-tidy cppcheck)
# benchmarks and their plots
[ "${1:-}" = "--bench" ] && packages+=(hyperfine time gnuplot-nox)

missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
