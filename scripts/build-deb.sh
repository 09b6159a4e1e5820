#!/usr/bin/env bash
# build-deb.sh [BUILD_DIR]: builds the Debian package in a tree of its own,
# BUILD_DIR/deb, with Debian's standard build flags (optimised, hardened)
# whatever BUILD_DIR's own build type, and leaves the .deb in BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)
tree=$build/deb
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=None -DSANITIZE=OFF \
    -DBUILD_TESTS_AND_BENCH=OFF -DDEBIAN_LAYOUT=ON \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$tree" -j"$(nproc)" >/dev/null
(cd "$tree" && cpack -G DEB -B "$build" >/dev/null)
ls "$build"/fanout-exchange_*.deb
