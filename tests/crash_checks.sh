# What a pair must be after a crash, for the crash and power-cut scripts,
# which source this: they define fail, keep the pair's former contents in
# $work/A and $work/B, and run $exchange.

# holds FILE CONTENT: FILE is byte for byte CONTENT, length included.
holds() { cmp -s "$1" "$2"; }

# names_in DIR: the names in DIR but lost+found and the filler that takes
# a tight disk's room, on one line.
names_in() { (cd "$1" && ls -A | grep -vx -e lost+found -e filler | tr '\n' ' ' | sed 's/ $//'); }

# kept_state FILE: "committed" where the record of the kept file FILE says
# the run was going forward and had committed a window or was past the
# first, so that the undo has a window to turn back, else "uncommitted".
kept_state() {
    /usr/bin/python3 -c '
import os, sys
w = os.getxattr(sys.argv[1], "user.exchange-record").split()
print("committed" if w[9] == b"forward" and (w[8] == b"committed" or w[10] != b"0") else "uncommitted")
' "$1"
}

# fill_leaving DIR BYTES: DIR/filler takes all the room of DIR's
# filesystem but BYTES.
fill_leaving() {
    local avail
    avail=$(stat -f -c '%a * %S' "$1") || return 1
    avail=$((avail))
    ((avail > $2)) && fallocate -l $((avail - $2)) "$1/filler" && sync -f "$1/filler"
}

# A tight disk's pair: dense, a 4.5 MiB + 1234 bytes and b 3 MiB + 77, on a
# disk left with room for the tail and its undo and 1.5 MiB, not for a copy
# of b: exchange keeps b a MiB at a time.
tight_a=$((9 * 512 * 1024 + 1234)) tight_b=$((3 * 1024 * 1024 + 77))
tight_room=$((tight_a - tight_b + 3 * 512 * 1024 + 256 * 1024))

# kept_in DIR: the kept file in DIR, if any.
kept_in() { (cd "$1" && ls | grep -F .exchange-original- | head -1); }

# expect_whole DIR WHAT: with no kept file, a and b alone in DIR and each
# wholly its own or wholly the other's; $whole is then "as they were",
# "exchanged", or empty.
expect_whole() {
    whole=
    [[ $(names_in "$1") == "a b" ]] || fail "$2: files beside a and b: $(names_in "$1")"
    if holds "$1/a" "$work/A" && holds "$1/b" "$work/B"; then
        whole="as they were"
    elif holds "$1/a" "$work/B" && holds "$1/b" "$work/A"; then
        whole=exchanged
    else
        fail "$2: a and b are neither as they were nor exchanged, and nothing is kept"
    fi
}

# expect_finished DIR WHAT KEPT: the next run in DIR finds KEPT, puts the
# pair back from it, exits 1 saying so, and leaves a and b exactly as they
# were, alone; its report in $finished.
expect_finished() {
    local status
    finished=$(cd "$1" && "$exchange" a b 2>&1)
    status=$?
    [[ $status == 1 ]] || fail "$2: the next run exited with status $status: $finished"
    if [[ $finished == *"so both are as they were" ]]; then
        holds "$1/a" "$work/A" && holds "$1/b" "$work/B" ||
            fail "$2: the next run said it put the files back: $finished"
    else
        fail "$2: the next run found $3 and said: $finished"
    fi
    [[ $(names_in "$1") == "a b" ]] || fail "$2: files left after the next run: $(names_in "$1")"
}
