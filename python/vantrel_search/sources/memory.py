"""Giving memory that a large step has freed back to the system.

The engines are built by the native module on its worker threads, whose allocations come from
the C library's per-thread arenas. Freed, that memory stays with those arenas, where the main
thread's later allocations (the next field's texts, the stored index's rows) cannot reuse it:
on a large tree each field's build would leave its peak behind, and the next one add its own.
With the GNU C library, malloc_trim hands every arena's free pages back; elsewhere this does
nothing.
"""
import sys

# Steps over fewer documents than this free too little to be worth the call (and, on PyPy,
# the import of ctypes, some 60 ms).
LARGE_DOCUMENTS = 50000

_TRIM = []


def _trim_function():
    if not _TRIM:
        function = None
        if sys.platform.startswith("linux"):
            try:
                import ctypes
                function = ctypes.CDLL(None).malloc_trim
                function.argtypes = [ctypes.c_size_t]
                function.restype = ctypes.c_int
            except (ImportError, OSError, AttributeError):
                function = None     # not the GNU C library (musl has no malloc_trim)
        _TRIM.append(function)
    return _TRIM[0]


def give_back(documents=None):
    """After a step (over `documents` documents, when given) that freed much: the C library's
    free pages go back to the system, when the step was large and the library can."""
    if documents is not None and documents < LARGE_DOCUMENTS:
        return
    function = _trim_function()
    if function is not None:
        function(0)
