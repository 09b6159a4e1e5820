#!/usr/bin/env bash
# install_deps_test.sh SCRIPT: runs scripts/install-deps.sh as a throwaway
# user with no sudo on the PATH, once with the packages installed here (it
# must exit 0 and print nothing) and once with a copy of dpkg's database
# from which two of them are left out (it must print the one command to run
# as root, and exit 1).  Exits 77, with the reason, where no user can be made.
set -euo pipefail
script=$1
fail() { echo "install-deps test: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "making a user needs root"
command -v useradd >/dev/null && command -v runuser >/dev/null || skip "useradd or runuser is missing"

# Under /tmp with mode 0755, so that the user can reach it wherever the
# checkout lies.
tmp=$(mktemp -d /tmp/fx-deps.XXXXXX)
chmod 755 "$tmp"
user=""
cleanup() {
    local attempt
    for ((attempt = 0; attempt < 50; attempt++)); do
        [ -z "$user" ] || ! id "$user" >/dev/null 2>&1 || userdel "$user" 2>/dev/null && break
        sleep 0.1
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# Tests run in parallel, and useradd gives up at once while another holds
# the lock on the user database.
name=fxdeps$$
for ((attempt = 0; attempt < 50; attempt++)); do
    useradd -M -N -s /usr/sbin/nologin "$name" 2>"$tmp/useradd.err" && { user=$name; break; }
    sleep 0.1
done
[ -n "$user" ] || skip "useradd failed: $(cat "$tmp/useradd.err")"

cp "$script" "$tmp/install-deps.sh"
chmod 644 "$tmp/install-deps.sh"

# Every command of the usual PATH but sudo.
mkdir "$tmp/bin"
for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    [ -d "$dir" ] || continue
    for command in "$dir"/*; do
        name=${command##*/}
        [ "$name" != sudo ] && [ -x "$command" ] && [ ! -e "$tmp/bin/$name" ] &&
            ln -s "$command" "$tmp/bin/$name"
    done
done
[ ! -e "$tmp/bin/sudo" ] || fail "sudo is still on the PATH"

# dpkg reads its database from DPKG_ADMINDIR: a copy without lintian and
# cppcheck makes them missing for the script without removing them.
admindir=${DPKG_ADMINDIR:-/var/lib/dpkg}
mkdir -p "$tmp/dpkg/updates"
awk -v RS= -v ORS='\n\n' '!/^Package: (lintian|cppcheck)\n/' "$admindir/status" >"$tmp/dpkg/status"
[ ! -e "$admindir/arch" ] || cp "$admindir/arch" "$tmp/dpkg/arch"
chmod -R a+rX "$tmp/dpkg"
DPKG_ADMINDIR=$tmp/dpkg dpkg -s lintian >/dev/null 2>&1 &&
    skip "dpkg ignores DPKG_ADMINDIR (older than 1.20)"

# run_script DATABASE: the script as the user, from $tmp; sets status.
run_script() {
    status=0
    (cd "$tmp" && runuser -u "$user" -- "$tmp/bin/env" -i PATH="$tmp/bin" DPKG_ADMINDIR="$1" \
        bash "$tmp/install-deps.sh" >"$tmp/out" 2>"$tmp/err") || status=$?
}

run_script "$admindir"
if [ "$status" -ne 0 ]; then
    grep -q '^install-deps.sh: sudo is not installed' "$tmp/err" &&
        skip "packages are missing here: $(cat "$tmp/err")"
    fail "with every package installed: status $status, stderr: $(cat "$tmp/err")"
fi
[ ! -s "$tmp/out" ] && [ ! -s "$tmp/err" ] ||
    fail "with every package installed it printed: $(cat "$tmp/out" "$tmp/err")"

run_script "$tmp/dpkg"
[ "$status" -eq 1 ] || fail "without sudo: status $status, not 1; stderr: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "without sudo it printed on standard output: $(cat "$tmp/out")"
expected="install-deps.sh: sudo is not installed; as root, run: apt-get update && apt-get install -y lintian cppcheck"
[ "$(cat "$tmp/err")" = "$expected" ] && [ "$(wc -l <"$tmp/err")" -eq 1 ] ||
    fail "without sudo, stderr was: $(cat "$tmp/err")"
echo "install-deps test: 2 passed, 0 failed"
