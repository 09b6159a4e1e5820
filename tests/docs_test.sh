#!/usr/bin/env bash
# docs_test.sh PART SOURCE_DIR BUILD_DIR: README.md's shell blocks, pasted
# as a user would paste them (each line run on its own, from the directory
# the README assumes), each in a scratch tree, checked for what its comments
# say; and what the README names, checked against the build.
#   examples  the usage examples, on files made for them
#   recipes   the ctest recipes, in a scratch build tree holding a few real
#             tests of every label (nothing downloaded: FX_TEST_MIRROR=off)
#   stage     the staged install
#   install   install, man, uninstall: as root, in a mount namespace of its
#             own over an overlay of /usr/local that is thrown away
#   package   build-deb.sh, dpkg -i, dpkg -r: as root, the same way over
#             /usr, /var and /etc
#   names     every block is one of the above or one CI runs; the labels,
#             test names and -R patterns the README names exist; no counts
#   hosts     no file of the tree names a host of the system's apt sources
# Exit 77 (skipped) with the reason where a part cannot run here.
set -uo pipefail
part=${1:?usage: docs_test.sh PART SOURCE_DIR BUILD_DIR}
src=$(cd "${2:?}" && pwd)
build=$(cd "${3:?}" && pwd)
readme=$src/README.md
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
skip() { echo "SKIPPED: $*"; exit 77; }
finish() { ((failures == 0)) && echo "docs $part: checked"; exit $((failures > 0)); }

# sh_blocks: every ```sh block of the README, each as one record ended by NUL.
sh_blocks() {
    awk '/^```sh$/ { inside = 1; block = ""; next }
         inside && /^```$/ { inside = 0; printf "%s%c", block, 0; next }
         inside { block = block $0 "\n" }' "$readme"
}
# block_of FIRST: the block whose first line begins with FIRST; it must be
# the only one.
block_of() {
    local found="" count=0 block
    while IFS= read -r -d '' block; do
        if [[ ${block%%$'\n'*} == "$1"* ]]; then
            found=$block
            count=$((count + 1))
        fi
    done < <(sh_blocks)
    ((count == 1)) || { fail "README.md has $count blocks beginning '$1', not one"; return 1; }
    printf '%s' "$found"
}
# paste_line N BLOCK: runs line N (from 1) of BLOCK in bash from the current
# directory, keeping its output in $tmp/out and $tmp/err and its status in
# $status; the line is echoed first, so a failure says which it was.
paste_line() {
    line=""
    line=$(printf '%s' "$2" | sed -n "${1}p")
    [[ -n $line ]] || { fail "the block beginning '${2%%$'\n'*}' has no line $1"; status=99; return; }
    echo "+ $line"
    bash -c "$line" >"$tmp/out" 2>"$tmp/err"
    status=$?
}
expect_status() {
    [[ $status == "$1" ]] || fail "'$line' exited with $status, not $1: $(head -c 2000 "$tmp/err")"
}
# copy_source DIR: the source tree as it stands (tracked files and new
# ones, without the build trees), for a scratch build.
copy_source() {
    mkdir -p "$1"
    if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
        # A tracked file deleted in the working tree is left out, as it is
        # from the tree a user builds.
        (cd "$src" && git ls-files -z -co --exclude-standard | while IFS= read -r -d '' f; do
             [[ ! -e $f ]] || cp --parents -t "$1" "$f" || exit 1
         done)
    else
        (cd "$src" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$1"
    fi
}
# enter_own_namespace ARG...: goes on as root in a mount namespace of its
# own (running this script again there with ARG), with a copy of the source
# as the current directory.
enter_own_namespace() {
    [[ $(id -u) == 0 ]] || skip "installing into the system's directories needs root"
    if [[ -z ${DOCS_TEST_NAMESPACE:-} ]]; then
        command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
        unshare -m --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
        DOCS_TEST_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
    fi
    copy_source "$tmp/src" || { fail "cannot copy the source"; finish; }
    cd "$tmp/src" || exit 1
}
# overlay DIR...: in the caller's own mount namespace, DIR is overlaid with
# an upper layer in $tmp, so that what is written there is thrown away.
overlay() {
    local dir name
    for dir; do
        name=$tmp/layers/${dir//\//_}
        mkdir -p "$name/upper" "$name/work"
        mount -t overlay overlay -o "lowerdir=$dir,upperdir=$name/upper,workdir=$name/work" "$dir" ||
            return 1
    done
}

case $part in
examples)
    mkdir "$tmp/work" && cd "$tmp/work" || exit 1
    export PATH=$build/fanout:$build/exchange:$PATH
    head -c 300000 /dev/urandom >disk.img
    printf 'listen 80\n' >new.conf
    printf 'listen 8080\nworkers 4\n' >old.conf
    chmod 600 new.conf
    chmod 644 old.conf
    head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >a.dat
    head -c 1000 /dev/urandom >b.dat
    cp disk.img disk.orig; cp new.conf new.orig; cp old.conf old.orig; cp a.dat a.orig; cp b.dat b.orig
    inodes=$(stat -c '%n %i %a %u %g' new.conf old.conf a.dat b.dat)
    block=$(block_of 'fanout 3 ') || finish
    paste_line 1 "$block"; expect_status 0
    [[ -s $tmp/out || -s $tmp/err ]] && fail "'$line' printed something: $(cat "$tmp/out" "$tmp/err")"
    for i in 0 1 2; do
        cmp -s disk.img.$i disk.orig || fail "disk.img.$i is not identical to disk.img"
    done
    [[ -e disk.img.3 ]] && fail "'$line' made a fourth copy"
    paste_line 2 "$block"; expect_status 0
    cmp -s new.conf old.orig && cmp -s old.conf new.orig || fail "'$line' did not swap new.conf and old.conf"
    paste_line 3 "$block"; expect_status 0
    cmp -s a.dat b.orig && cmp -s b.dat a.orig || fail "'$line' did not swap a.dat and b.dat"
    [[ $(stat -c '%n %i %a %u %g' new.conf old.conf a.dat b.dat) == "$inodes" ]] ||
        fail "names, inodes, modes or owners changed: $(stat -c '%n %i %a %u %g' new.conf old.conf a.dat b.dat)"
    leftover=$(ls | grep -vxE 'disk\.(img|img\.[012]|orig)|(new|old)\.(conf|orig)|[ab]\.(dat|orig)')
    [[ -z $leftover ]] || fail "files left beside them: $leftover"
    ;;

recipes)
    # A scratch build tree of real tests: a few of each label, as the
    # build defines them, so that the recipes' selections and logs can be
    # seen in full without running the whole suite inside a test.
    command -v python3 >/dev/null || skip "python3 is not installed"
    ctest --test-dir "$build" --show-only=json-v1 >"$tmp/tests.json" 2>"$tmp/err" ||
        { fail "ctest --show-only failed: $(cat "$tmp/err")"; finish; }
    mkdir -p "$tmp/scratch/build"
    python3 - "$tmp/tests.json" "$tmp/scratch/build" "$build" >"$tmp/picked" <<'EOF' || { fail "no scratch tree: $(cat "$tmp/picked")"; finish; }
import json, os, sys
tests = json.load(open(sys.argv[1]))["tests"]
scratch, build = sys.argv[2], sys.argv[3]
def label(t):
    for p in t.get("properties", []):
        if p["name"] == "LABELS":
            return p["value"]
    return []
def short(t):
    return t["name"].split("  # ")[0]
wanted = {
    "layers/fanout_program.read_that_completes_with_an_error/fanout",
    "layers/fanout_program.read_that_completes_with_an_error/fanout_posix",
    "layers/fanout_program.write_that_completes_with_an_error/fanout",
    "programs/exchange_as_ordinary_user.setuid_and_setgid_bits_are_cleared_by_the_kernel/exchange",
    "table/exchange_sizes.contents_and_lengths_are_swapped/exchange_1_1",
    "table/help_answer.is_written_to_standard_output_with_status_0/fanout_help",
    "exchange_crash_exchange-range",
    "install_deps",
}
picked = [t for t in tests if short(t) in wanted]
found = {short(t) for t in picked}
if found != wanted:
    print("the build has no test", ", ".join(sorted(wanted - found)))
    sys.exit(1)
# One slow test, which no recipe here may run.
picked += [t for t in tests if "slow" in label(t)][:1]
def arg(s):
    return "[==[" + s + "]==]"
with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as out:
    for t in picked:
        command = list(t["command"])
        if short(t) == "exchange_crash_exchange-range":
            # Its own download cache: never the build's, and empty.
            command[-1] = os.path.join(scratch, "xfsprogs-trixie")
        out.write("add_test(%s %s)\n" % (arg(t["name"]), " ".join(arg(c) for c in command)))
        for p in t.get("properties", []):
            value = p["value"]
            if isinstance(value, list):
                value = ";".join(str(v) for v in value)
            out.write("set_tests_properties(%s PROPERTIES %s %s)\n" % (arg(t["name"]), p["name"], arg(str(value))))
        print("%s\t%s" % (t["name"], ";".join(label(t))))
EOF
    total=$(wc -l <"$tmp/picked")
    with_root=$(cut -f2 "$tmp/picked" | grep -c root)
    without_slow=$(cut -f2 "$tmp/picked" | grep -vc slow)
    for_users=$(cut -f2 "$tmp/picked" | grep -vcE 'slow|root')
    cd "$tmp/scratch" || exit 1
    export FX_TEST_MIRROR=off

    block=$(block_of 'ctest --test-dir build -N -L root') || finish
    paste_line 1 "$block"; expect_status 0
    grep -qx "Total Tests: $with_root" "$tmp/out" ||
        fail "'$line' did not list the $with_root tests that need root: $(cat "$tmp/out")"
    while IFS=$'\t' read -r name labels; do
        listed=no
        grep -qF ": $name" "$tmp/out" && listed=yes
        [[ $labels == *root* ]] && want=yes || want=no
        [[ $listed == "$want" ]] || fail "'$line' listed $name: $listed (its labels: $labels)"
    done <"$tmp/picked"

    paste_line 2 "$block"; expect_status 0
    grep -q "tests passed, 0 tests failed out of $for_users\$" "$tmp/out" ||
        fail "'$line' did not run the $for_users tests for ordinary users: $(tail -n 20 "$tmp/out")"

    paste_line 3 "$block"; expect_status 0
    grep -q "tests passed, 0 tests failed out of $without_slow\$" "$tmp/out" ||
        fail "'$line' did not run the $without_slow tests but the slow: $(tail -n 20 "$tmp/out")"
    [[ -e build/xfsprogs-trixie ]] && fail "'$line' downloaded: $(ls -R build/xfsprogs-trixie | head)"

    paste_line 4 "$block"; expect_status 0
    runs=$(grep -c 'Test *#[0-9]*: layers/fanout_program.read_that_completes_with_an_error/' "$tmp/out")
    ((runs >= 2)) || fail "'$line' did not run both tests named so: $(tail -n 20 "$tmp/out")"
    if grep -q '\*\*\*Skipped' "$tmp/out"; then
        reasons=$(grep -A1 -E '^[0-9]+: .*: Skipped$' "$tmp/out" | grep -vE ': Skipped$|^--$' | sed 's/^[0-9]*: //')
        [[ -n $reasons ]] || fail "'$line' showed no reason for its skip: $(cat "$tmp/out")"
    fi

    # Why a run's tests skipped, asked after a ctest -N, which rewrites
    # LastTest.log.
    block=$(block_of 'ctest --test-dir build -j"$(nproc)" -LE slow --output-junit') || finish
    paste_line 1 "$block"; expect_status 0
    skipped=$(grep -c 'status="notrun"' build/junit.xml)
    ((skipped > 0)) || fail "no test of the scratch tree skipped, so the skip recipe shows nothing"
    ctest --test-dir build -N >/dev/null
    paste_line 2 "$block"; expect_status 0
    counted=$(awk '{ n += $1 } END { print n + 0 }' "$tmp/out")
    [[ $counted == "$skipped" ]] ||
        fail "'$line' gave reasons for $counted skips, not the run's $skipped: $(cat "$tmp/out")"
    grep -qE '^ *[0-9]+ +$|&(lt|gt|amp);|<' "$tmp/out" && fail "'$line' printed an empty or escaped reason: $(cat "$tmp/out")"
    if [[ $(id -u) == 0 ]]; then
        grep -qF 'downloads are off (FX_TEST_MIRROR=off)' "$tmp/out" ||
            fail "'$line' did not give the download test's reason: $(cat "$tmp/out")"
    fi
    ;;

stage)
    copy_source "$tmp/src" || { fail "cannot copy the source"; finish; }
    cd "$tmp/src" || exit 1
    block=$(block_of 'cmake -S . -B build-stage') || finish
    paste_line 1 "$block"; expect_status 0
    for file in usr/bin/fanout usr/bin/exchange usr/bin/exchange_blocking \
                usr/share/man/man1/fanout.1 usr/share/man/man1/exchange.1 usr/share/man/man1/exchange_blocking.1; do
        [[ -f stage/$file ]] || fail "'$line' left no stage/$file"
    done
    extra=$(cd stage && find . -type f | grep -vE '^\./usr/(bin/(fanout|exchange|exchange_blocking)|share/man/man1/(fanout|exchange|exchange_blocking)\.1)$')
    [[ -z $extra ]] || fail "'$line' staged more: $extra"
    "$tmp/src/stage/usr/bin/fanout" --version >/dev/null || fail "the staged fanout does not run"
    ;;

install)
    command -v man >/dev/null || skip "man is not installed"
    enter_own_namespace "$@"
    cmake -S . -B build -DBUILD_TESTS_AND_BENCH=OFF >"$tmp/build.log" 2>&1 && cmake --build build -j"$(nproc)" >>"$tmp/build.log" 2>&1 ||
        { fail "the scratch build failed: $(tail -n 30 "$tmp/build.log")"; finish; }
    overlay /usr/local || skip "no overlay can be mounted on /usr/local here"
    before=$(find /usr/local -printf '%p %y %m\n' | sort)
    block=$(block_of 'cmake --install build --prefix /usr/local') || finish
    paste_line 1 "$block"; expect_status 0
    for file in bin/fanout bin/exchange bin/exchange_blocking \
                share/man/man1/fanout.1 share/man/man1/exchange.1 share/man/man1/exchange_blocking.1; do
        [[ -f /usr/local/$file ]] || fail "'$line' installed no /usr/local/$file"
    done
    [[ $(/usr/local/bin/fanout --version) == "fanout "* ]] || fail "the installed fanout does not answer --version"
    export MANPAGER=cat PAGER=cat MANWIDTH=80
    paste_line 2 "$block"; expect_status 0
    grep -q 'number_of_copies' "$tmp/out" || fail "'$line' did not show fanout's page: $(head -n 20 "$tmp/out" "$tmp/err")"
    [[ $(realpath "$(man -w fanout)") == /usr/local/share/man/* ]] || fail "man found fanout's page at $(man -w fanout), not in /usr/local/share/man"
    paste_line 3 "$block"; expect_status 0
    after=$(find /usr/local -printf '%p %y %m\n' | sort)
    [[ $after == "$before" ]] || fail "'$line' left /usr/local changed: $(diff <(echo "$before") <(echo "$after"))"
    ;;

package)
    command -v dpkg >/dev/null && command -v dpkg-buildflags >/dev/null || skip "dpkg-dev is not installed"
    dpkg -s fanout-exchange >/dev/null 2>&1 && skip "fanout-exchange is installed on this system already"
    enter_own_namespace "$@"
    block=$(block_of 'bash scripts/build-deb.sh build') || finish
    paste_line 1 "$block"; expect_status 0
    debs=(build/fanout-exchange_*_*.deb)
    [[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "'$line' left ${#debs[@]} packages in build: ${debs[*]}"
    overlay /usr /var /etc || skip "no overlay can be mounted on /usr, /var and /etc here"
    paste_line 2 "$block"; expect_status 0
    [[ $(dpkg-query -W -f '${Status}' fanout-exchange 2>/dev/null) == "install ok installed" ]] ||
        fail "'$line' did not leave fanout-exchange installed"
    for program in fanout exchange exchange_blocking; do
        [[ -x /usr/bin/$program ]] || fail "'$line' installed no /usr/bin/$program"
    done
    /usr/bin/exchange --version >/dev/null || fail "the installed exchange does not run"
    paste_line 3 "$block"; expect_status 0
    dpkg-query -W -f '${Status}' fanout-exchange 2>/dev/null | grep -q 'installed$' &&
        fail "'$line' left fanout-exchange installed"
    for program in fanout exchange exchange_blocking; do
        [[ -e /usr/bin/$program ]] && fail "'$line' left /usr/bin/$program"
    done
    ;;

names)
    # Every block is checked by a part of this script or run by CI.
    firsts=('fanout 3 ' 'ctest --test-dir build -N -L root' 'ctest --test-dir build -j"$(nproc)" -LE slow --output-junit'
            'cmake -S . -B build-stage' 'cmake --install build --prefix /usr/local' 'bash scripts/build-deb.sh build'
            'bash scripts/install-deps.sh && ')
    while IFS= read -r -d '' block; do
        first=${block%%$'\n'*}
        known=no
        for f in "${firsts[@]}"; do [[ $first == "$f"* ]] && known=yes; done
        [[ $known == yes ]] || fail "README.md block '$first' is not checked by any test"
        if [[ $first == 'bash scripts/install-deps.sh && '* ]]; then
            grep -qF "'$first'" "$src/.ci/run" || fail "CI does not run README.md's '$first'"
        fi
    done < <(sh_blocks)
    ctest --test-dir "$build" -N >"$tmp/all" 2>&1 || fail "ctest -N failed: $(cat "$tmp/all")"
    ctest --test-dir "$build" --print-labels >"$tmp/labels" 2>&1 || fail "ctest --print-labels failed"
    build_labels=$(sed -n 's/^  *//p' "$tmp/labels" | grep -v '^All Labels:' | sort -u)
    # The labels in the table of what the tests need, and the build's.
    table=$(awk '/^## What the tests need/ { on = 1; next } /^## / { on = 0 } on && /^\|/' "$readme")
    readme_labels=$(printf '%s\n' "$table" | awk -F'|' 'NR > 2 { print $3 }' | grep -o '`[^`]*`' | tr -d '`' | sort -u)
    [[ -n $readme_labels ]] || fail "README.md's table of what the tests need names no label"
    [[ $readme_labels == "$build_labels" ]] ||
        fail "README.md's labels differ from the build's: $(diff <(echo "$readme_labels") <(echo "$build_labels") | grep '^[<>]' | tr '\n' ' ')"
    # Test names and -R patterns.
    names=$(printf '%s\n' "$table" | awk -F'|' 'NR > 2 { print $2 }' | grep -o '`[a-z_-]*_[a-z_-]*`' | tr -d '`')
    patterns=$(grep -oE 'ctest [^#]* -R [^ ]+' "$readme" | sed 's/.* -R //')
    for name in $names $patterns; do
        grep -qE "Test +#[0-9]+: .*${name}" "$tmp/all" || fail "README.md names $name, which no test of the build matches"
    done
    # Counts of tests in prose drift: the README must hold none.
    counts=$(grep -nE '[0-9][0-9,]* (tests|cases|skips?)\b' "$readme")
    [[ -z $counts ]] || fail "README.md writes counts of tests, which nothing keeps true: $counts"
    ;;

hosts)
    git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1 || skip "the source is not a git checkout"
    hosts=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
                sed -e 's/#.*//' |
                grep -oE '^(deb(-src)? +(\[[^]]*\] +)?|URIs:.*)[a-z+]+://[^/ ]+' |
                grep -oE '[a-z+]+://[^/ ]+' | sed -E 's|^[a-z+]+://||; s|^[^@]*@||; s|:[0-9]+$||' | sort -u)
    [[ -n $hosts ]] || skip "the system's apt sources name no host"
    args=()
    for host in $hosts; do args+=(-e "$host"); done
    found=$(git -C "$src" grep --untracked -I -n -i -F "${args[@]}" -- . ':!build*')
    [[ -z $found ]] || fail "files name a host of the system's apt sources ($(echo $hosts)): $found"
    echo "hosts looked for: $(echo $hosts)"
    ;;

*)
    echo "docs_test.sh: no part $part" >&2
    exit 2
    ;;
esac
finish
