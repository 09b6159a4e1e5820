#!/usr/bin/python3
"""A disk whose every write and flush is logged: a FUSE filesystem, mounted
with direct_io, holding one file, `disk`, whose reads and writes go through
to BACKING, to be set up as a loop device.  The loop driver hands the
device's flushes on as fsync of its backing file, so the log holds what a
disk with a volatile write cache is asked to do, in the order it is asked.
One thread serves every request: a write is in the log before it is
answered, and so before any flush that the filesystem above issues after
waiting for it.

Writing to `control`:
    start BASE   copies BACKING as it stands to BASE, empties LOG, logs on
    stop         logs no more
LOG is a run of records: a type byte, a little-endian 64-bit offset and
32-bit length, then for a write (b'W') its data; b'F' is an fsync (a
device flush), b'C' a close's flush, which asks the disk for nothing.

    logged_disk_fs.py serve BACKING MOUNTPOINT LOG

The rest rebuild what a power cut may have left of the disk, from BASE (the
disk when logging started) and LOG.  A point is the disk as of a flush,
all the writes before it on disk ("N", N flushes in, 0 before any write),
or as of the end of the log ("end"); or "N.S", the disk as of flush N with
the Sth subset of the 4 KiB pieces written after it, before the next
flush, as a volatile write cache may persist any of them.  Pieces land in
the order they were written: a cache holds the newest data of a block.

    logged_disk_fs.py points LOG SUBSETS     one point a line, with what it is
    logged_disk_fs.py image LOG BASE OUT POINT
"""
import errno
import os
import random
import stat
import struct
import subprocess
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

HEADER = struct.Struct('<cQI')


class LoggedDisk(Operations):
    def __init__(self, backing, log):
        self.backing_path = backing
        self.backing = os.open(backing, os.O_RDWR)
        self.log_path = log
        self.log = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        self.logging = False
        self.now = time.time()

    def record(self, kind, offset=0, data=b''):
        if self.logging:
            os.write(self.log, HEADER.pack(kind, offset, len(data)) + data)

    def getattr(self, path, fh=None):
        if path == '/':
            mode, size = stat.S_IFDIR | 0o755, 0
        elif path == '/disk':
            mode, size = stat.S_IFREG | 0o600, os.fstat(self.backing).st_size
        elif path == '/control':
            mode, size = stat.S_IFREG | 0o200, 0
        else:
            raise FuseOSError(errno.ENOENT)
        return {'st_mode': mode, 'st_nlink': 1, 'st_size': size, 'st_uid': 0, 'st_gid': 0,
                'st_atime': self.now, 'st_mtime': self.now, 'st_ctime': self.now}

    def readdir(self, path, fh):
        return ['.', '..', 'disk', 'control']

    def open(self, path, flags):
        return 0

    def truncate(self, path, length, fh=None):
        if path != '/control':
            raise FuseOSError(errno.EPERM)

    def read(self, path, size, offset, fh):
        if path != '/disk':
            raise FuseOSError(errno.EIO)
        return os.pread(self.backing, size, offset)

    def write(self, path, data, offset, fh):
        if path == '/control':
            return self.command(data)
        written = os.pwrite(self.backing, data, offset)
        self.record(b'W', offset, data[:written])
        return written

    def command(self, data):
        words = data.decode().split()
        if words[:1] == ['start'] and len(words) == 2:
            subprocess.run(['cp', '--sparse=always', self.backing_path, words[1]], check=True)
            os.ftruncate(self.log, 0)
            self.logging = True
        elif words == ['stop']:
            self.logging = False
        else:
            raise FuseOSError(errno.EINVAL)
        return len(data)

    def fsync(self, path, datasync, fh):
        if path == '/disk':
            self.record(b'F')
        return 0

    def flush(self, path, fh):
        if path == '/disk':
            self.record(b'C')
        return 0

    def release(self, path, fh):
        return 0

    def statfs(self, path):
        return {'f_bsize': 4096, 'f_frsize': 4096, 'f_blocks': 0, 'f_bfree': 0, 'f_bavail': 0,
                'f_namemax': 255}


PIECE = 4096


def read_log(path):
    """The log's records, and the indices of its flushes."""
    with open(path, 'rb') as f:
        data = memoryview(f.read())
    records, flushes, at = [], [], 0
    while at + HEADER.size <= len(data):
        kind, offset, length = HEADER.unpack_from(data, at)
        at += HEADER.size
        if kind == b'F':
            flushes.append(len(records))
        records.append((kind, offset, data[at:at + length]))
        at += length
    return records, flushes


def bounds(records, flushes):
    """The records between one flush and the next: [0] before the first."""
    edges = [0] + flushes + [len(records)]
    return list(zip(edges[:-1], edges[1:]))


def pieces(records, start, end):
    """The writes of records[start:end], cut at 4 KiB boundaries of the disk."""
    out = []
    for kind, offset, data in records[start:end]:
        if kind != b'W':
            continue
        at = 0
        while at < len(data):
            length = min(len(data) - at, PIECE - (offset + at) % PIECE)
            out.append((offset + at, data[at:at + length]))
            at += length
    return out


def subset(pieces_after, point):
    """The pieces that subset `point` ("N.S") keeps.  Of up to four pieces,
    each proper subset in turn (S as a bit mask less one); of more, by
    turns about a quarter, a half or three quarters of them at random, or
    an in-order prefix.  Seeded by the point, so that a failure comes
    again."""
    n, s = (int(x) for x in point.split('.'))
    count = len(pieces_after)
    if count <= 4:
        mask = s + 1
        kept = [piece for i, piece in enumerate(pieces_after) if mask >> i & 1]
        return kept, 'pieces %s of the %d after it' % (
            ','.join(str(i + 1) for i in range(count) if mask >> i & 1), count)
    rng = random.Random('%d.%d' % (n, s))
    if s % 4 == 3:
        cut = rng.randrange(1, count)
        return pieces_after[:cut], 'the first %d of the %d pieces after it' % (cut, count)
    p = (0.25, 0.5, 0.75)[s % 4]
    kept = [piece for piece in pieces_after if rng.random() < p]
    return kept, '%d of the %d pieces after it, at random' % (len(kept), count)


def points(log, subsets):
    records, flushes = read_log(log)
    spans = bounds(records, flushes)
    for n, (start, end) in enumerate(spans):
        # A flush with nothing written since the last adds no state.
        if n == 0 or pieces(records, spans[n - 1][0], spans[n - 1][1]):
            print('%d\tas of flush %d of %d' % (n, n, len(flushes)))
        after = pieces(records, start, end)
        tries = 2 ** len(after) - 2 if len(after) <= 4 else subsets
        seen = set()
        for s in range(max(tries, 0)):
            kept, what = subset(after, '%d.%d' % (n, s))
            key = tuple(id(piece) for piece in kept)
            if 0 < len(kept) < len(after) and key not in seen:
                seen.add(key)
                print('%d.%d\tas of flush %d of %d, with %s' % (n, s, n, len(flushes), what))
    if pieces(records, spans[-1][0], spans[-1][1]):
        print('end\tas of the end of the log, every write on disk')


def image(log, base, out, point):
    records, flushes = read_log(log)
    spans = bounds(records, flushes)
    subprocess.run(['cp', '--sparse=always', base, out], check=True)
    n = len(spans) if point == 'end' else int(point.split('.')[0])
    writes = pieces(records, 0, spans[n - 1][1] if n > 0 else 0)
    if '.' in point:
        writes += subset(pieces(records, *spans[n]), point)[0]
    fd = os.open(out, os.O_WRONLY)
    for offset, data in writes:
        os.pwrite(fd, data, offset)
    os.close(fd)


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'serve':
        backing, mountpoint, log = sys.argv[2:5]
        FUSE(LoggedDisk(backing, log), mountpoint, foreground=True, nothreads=True, direct_io=True)
    elif command == 'points':
        points(sys.argv[2], int(sys.argv[3]))
    elif command == 'image':
        image(*sys.argv[2:6])
    else:
        sys.exit('logged_disk_fs.py: unknown command %s' % command)
