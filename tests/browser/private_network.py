"""A network of the test's own: the browser tests' servers listen on a fixed
loopback port (the engine download's copy of the plug-in fetches from
KIV_E2E_PORT), and on the shared loopback two runs of the tests, or anything
else listening there, would collide. So the runner moves itself into a
network namespace of its own before any server, X server or browser starts:
as root with unshare(CLONE_NEWNET); as another user inside a user namespace
of its own that maps that user to itself, where unprivileged user namespaces
are allowed. Either way the new loopback is brought up. Where neither can be
had the tests share the loopback, and CTest's resource lock keeps the runs
that use the fixed port apart."""

import ctypes
import fcntl
import os
import socket
import struct

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sH22x"  # struct ifreq: the name, then ifr_flags in the union


def _unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.unshare(ctypes.c_int(flags)) == 0


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _bring_up_loopback():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0))
        flags = struct.unpack(IFREQ, ifr)[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def enter():
    """Moves this process (which must have no threads yet) into a private
    network with its loopback up; True when it did. The user stays who it
    was, so files it makes are owned as before."""
    if os.geteuid() == 0:
        if not _unshare(CLONE_NEWNET):
            return False
    else:
        uid, gid = os.geteuid(), os.getegid()
        if not _unshare(CLONE_NEWUSER | CLONE_NEWNET):
            return False
        # The creator holds every capability in its new user namespace until
        # it runs another program: enough to bring up the loopback.
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", "%d %d 1\n" % (uid, uid))
        _write("/proc/self/gid_map", "%d %d 1\n" % (gid, gid))
    _bring_up_loopback()
    return True
