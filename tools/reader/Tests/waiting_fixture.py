# SPDX-License-Identifier: MIT
"""The fixture program held at its wait, for the tests that read a live process."""

import contextlib
import os
import resource
import shutil
import subprocess
import time


@contextlib.contextmanager
def waiting_fixture(fixture, out_dir):
    """Runs `fixture OUT_DIR wait` in a fresh out_dir, with no core image at its end, and
    yields its process once it waits (it has written OUT_DIR/waiting); kills it on leaving.
    Raises AssertionError when it does not come to its wait within a minute."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    waiting = os.path.join(out_dir, "waiting")
    process = subprocess.Popen([fixture, out_dir, "wait"], stdin=subprocess.DEVNULL,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                                     (0, 0)))
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(waiting) and process.poll() is None and \
                time.monotonic() < deadline:
            time.sleep(0.02)
        if not os.path.exists(waiting):
            raise AssertionError("the fixture did not come to its wait (%s)" % process.poll())
        yield process
    finally:
        process.kill()
        process.wait()
