"""Running a call on a thread with a small stack, where recursion per input level would crash."""
import threading

import pytest


def on_small_stack(fn, size=1024 * 1024):
    """fn() on a thread whose stack is `size` bytes; returns its value or raises its exception."""
    result = {}

    def run():
        try:
            result["value"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed to the test thread
            result["error"] = exc

    try:
        old = threading.stack_size(size)
    except (ValueError, RuntimeError):
        pytest.skip("this interpreter cannot set a thread's stack size")
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    if "error" in result:
        raise result["error"]
    return result["value"]
