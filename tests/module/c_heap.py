"""The C heap in use, for leak checks: tracemalloc cannot see native allocations, and resident
memory would not do, since freed heap memory need not go back to the system."""
import ctypes


def malloc_in_use():
    """Bytes glibc has handed out and not taken back (mallinfo2), or None without mallinfo2."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]

    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd
