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

from fusepy import FUSE, FuseOSError, Operations


class ShortReads(Operations):
    def __init__(self, root, log):
        self.root = root
        self.log = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self.root + path)
        except OSError as e:
            raise FuseOSError(e.errno)
        keys = ('st_mode', 'st_nlink', 'st_size', 'st_uid', 'st_gid', 'st_atime', 'st_mtime',
                'st_ctime')
        attrs = {key: getattr(st, key) for key in keys}
        if path.endswith('.understated'):
            attrs['st_size'] //= 5
        return attrs

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self.root + path)

    def open(self, path, flags):
        try:
            return os.open(self.root + path, flags)
        except OSError as e:
            raise FuseOSError(e.errno)

    def create(self, path, mode, fi=None):
        try:
            return os.open(self.root + path, os.O_WRONLY | os.O_CREAT, mode)
        except OSError as e:
            raise FuseOSError(e.errno)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.root + path, length)

    def unlink(self, path):
        os.unlink(self.root + path)

    def chmod(self, path, mode):
        os.chmod(self.root + path, mode)

    def utimens(self, path, times=None):
        os.utime(self.root + path, times)

    def statfs(self, path):
        st = os.statvfs(self.root)
        keys = ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree', 'f_files',
                'f_flag', 'f_frsize', 'f_namemax')
        return {key: getattr(st, key) for key in keys}

    def read(self, path, size, offset, fh):
        wanted = 1 + (offset // 512 * 7 + size - 1) % size if size > 1 else size
        data = os.pread(fh, wanted, offset)
        if len(data) < size and len(data) == wanted:
            os.write(self.log, b'%d %d %d\n' % (offset, size, len(data)))
        return data

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == '__main__':
    root, mountpoint, log = sys.argv[1:4]
    FUSE(ShortReads(root, log), mountpoint, foreground=True, direct_io=True)
