"""A view of a directory through FUSE, every call passed through to it, for
the test filesystems that change one kind of call; an OSError of the
directory's reaches the caller as its errno."""
import os

from fusepy import FuseOSError, Operations


class Passthrough(Operations):
    def __init__(self, root):
        self.root = root

    def __call__(self, op, path, *args):
        try:
            return super().__call__(op, path, *args)
        except OSError as e:
            raise FuseOSError(e.errno)

    def getattr(self, path, fh=None):
        st = os.lstat(self.root + path)
        keys = ('st_mode', 'st_nlink', 'st_size', 'st_uid', 'st_gid', 'st_atime', 'st_mtime',
                'st_ctime', 'st_blocks')
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self.root + path)

    def open(self, path, flags):
        return os.open(self.root + path, flags)

    def create(self, path, mode, fi=None):
        return os.open(self.root + path, os.O_WRONLY | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.root + path, length)

    def unlink(self, path):
        os.unlink(self.root + path)

    def symlink(self, target, source):
        os.symlink(source, self.root + target)

    def readlink(self, path):
        return os.readlink(self.root + path)

    def chmod(self, path, mode):
        os.chmod(self.root + path, mode)

    def utimens(self, path, times=None):
        os.utime(self.root + path, times)

    def statfs(self, path):
        st = os.statvfs(self.root)
        keys = ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree', 'f_files',
                'f_flag', 'f_frsize', 'f_namemax')
        return {key: getattr(st, key) for key in keys}

    def release(self, path, fh):
        os.close(fh)
        return 0
