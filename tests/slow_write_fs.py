#!/usr/bin/python3
"""A view of a directory through FUSE whose writes are slow: each write
sleeps for the given milliseconds (3 by default) before it goes through to
the directory, as a remote or struggling filesystem's do.  Reads, creation
and truncation go through unchanged.  Many writes may be under way at
once, each in a thread of its own.

    slow_write_fs.py ROOT MOUNTPOINT [MILLISECONDS]
"""
import sys
import time

from fusepy import FUSE

from passthrough_fs import Passthrough


class SlowWrites(Passthrough):
    def __init__(self, root, delay):
        super().__init__(root)
        self.delay = delay

    def write(self, path, data, offset, fh):
        time.sleep(self.delay)
        return super().write(path, data, offset, fh)


if __name__ == '__main__':
    root, mountpoint = sys.argv[1:3]
    delay = float(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0.003
    FUSE(SlowWrites(root, delay), mountpoint, foreground=True, nothreads=False)
