#!/usr/bin/python3
"""A view of a directory through FUSE, mounted with direct_io, whose reads
stop short: a read of n bytes at offset o returns only the first
1 + (o // 512 * 7 + n - 1) % n of them (and less at the end of the file), so
callers meet short reads in the middle of a file as on a FUSE filesystem
that serves data as it arrives.  With direct_io the kernel hands each short
reply to the reader as it is.  Every short reply adds a line to the log.
A file whose name ends in ".understated" reports a fifth of its size and
reads whole, as a filesystem whose sizes lag its data does.
Writes, creation and truncation go through to the directory unchanged.

    short_read_fs.py ROOT MOUNTPOINT LOG
"""
import os
import sys

from fusepy import FUSE

from passthrough_fs import Passthrough


class ShortReads(Passthrough):
    def __init__(self, root, log):
        super().__init__(root)
        self.log = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def getattr(self, path, fh=None):
        # No block count, which would give an understated size away.
        attrs = super().getattr(path, fh)
        del attrs['st_blocks']
        if path.endswith('.understated'):
            attrs['st_size'] //= 5
        return attrs

    def read(self, path, size, offset, fh):
        wanted = 1 + (offset // 512 * 7 + size - 1) % size if size > 1 else size
        data = os.pread(fh, wanted, offset)
        if len(data) < size and len(data) == wanted:
            os.write(self.log, b'%d %d %d\n' % (offset, size, len(data)))
        return data


if __name__ == '__main__':
    root, mountpoint, log = sys.argv[1:4]
    FUSE(ShortReads(root, log), mountpoint, foreground=True, direct_io=True)
