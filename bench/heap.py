"""The bytes glibc's malloc has handed out and not had back (mallinfo2).

Unlike tracemalloc, this counts the native tables an index allocates too;
unlike RSS, it does not count freed memory the allocator keeps.
"""

from __future__ import annotations

import ctypes


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


LIBC = ctypes.CDLL("libc.so.6")
LIBC.mallinfo2.restype = MallInfo2


def heap_in_use() -> int:
    info = LIBC.mallinfo2()
    return info.uordblks + info.hblkhd
