#!/bin/bash
# Prints the root of a newer xfsprogs (Debian 13's), unpacked into a cache
# folder without touching the system's packages: Debian 12's mkfs.xfs cannot
# make a filesystem with exchange-range.  The tools run through that root's
# own loader (see run_in_root below).  Exits non-zero, saying why on
# standard error, when the packages cannot be had.  The download is about
# 14 MB: trixie's package list and six packages.
#   newer_xfsprogs.sh CACHE_DIR
# FX_TEST_MIRROR: the Debian mirror to download from, any URI apt takes
# (http://..., file:/srv/debian); by default the system's own apt source,
# and where it names none, nothing is downloaded and the caller skips,
# saying so.  "off" downloads nothing; a root already unpacked in the cache
# is still used.
set -u
cache=${1:?usage: newer_xfsprogs.sh CACHE_DIR}
root=$cache/root
if [[ -x $root/usr/sbin/mkfs.xfs ]]; then
    echo "$root"
    exit 0
fi
if [[ ${FX_TEST_MIRROR:-} == off ]]; then
    echo "downloads are off (FX_TEST_MIRROR=off)" >&2
    exit 1
fi
mirror=${FX_TEST_MIRROR:-}
if [[ -z $mirror ]]; then
    mirror=$(sed -n 's/^URIs: *//p; s/^deb \+\(http[^ ]*\) .*/\1/p' /etc/apt/sources.list.d/*.sources \
                 /etc/apt/sources.list 2>/dev/null | grep -v security | head -n 1)
    if [[ -z $mirror ]]; then
        echo "the system's apt sources name no Debian mirror (set FX_TEST_MIRROR to one)" >&2
        exit 1
    fi
fi
mkdir -p "$cache/lists/partial" "$cache/archives/partial" "$cache/debs" || exit 1
echo "deb $mirror trixie main" > "$cache/sources.list"
apt_options=(
    -o "Dir::Etc::SourceList=$cache/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$cache/lists"
    -o "Dir::Cache=$cache"
    -o "Dir::Cache::archives=$cache/archives"
    -o "Debug::NoLocking=1"
)
if ! apt-get "${apt_options[@]}" -qq update >"$cache/apt.log" 2>&1; then
    echo "cannot read the trixie package lists from $mirror (see $cache/apt.log)" >&2
    exit 1
fi
if ! (cd "$cache/debs" && apt-get "${apt_options[@]}" -qq download \
          xfsprogs libc6 libblkid1 libuuid1 libinih1 liburcu8t64) >>"$cache/apt.log" 2>&1; then
    echo "cannot download trixie's xfsprogs (see $cache/apt.log)" >&2
    exit 1
fi
rm -rf "$root.new" && mkdir -p "$root.new" || exit 1
for deb in "$cache"/debs/*.deb; do
    dpkg-deb -x "$deb" "$root.new" || exit 1
done
mv "$root.new" "$root" && echo "$root"
