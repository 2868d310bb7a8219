# SPDX-License-Identifier: MIT
"""One run of a program that is to leave a core image: with core dumps enabled for that run
only, where the kernel writes them (the core pattern and the limits allow it), else under
gdb, which writes the image at the signal (generate-core-file). KEL_CORE_METHOD=gdb always
takes the gdb way, KEL_CORE_METHOD=kernel never does."""

import glob
import os
import re
import resource
import shutil
import signal
import subprocess
import time


class Failure(Exception):
    """Ends the program with this message and status 1."""


def blocks(limit):
    """A core size limit as `ulimit -c` shows it."""
    return "unlimited" if limit == resource.RLIM_INFINITY else str(limit // 1024)


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "SIG%d" % number


class Run:
    """One run of PROGRAM that is to leave a core image, and what came of it. say() gets the
    run's notes, show() the program's own output."""

    def __init__(self, out_dir, program, args, say, show):
        os.makedirs(out_dir, exist_ok=True)
        self.out_dir = os.path.realpath(out_dir)
        if "/" in program:
            if not os.path.exists(program):
                raise Failure("no such program: " + program)
            program = os.path.join(os.path.realpath(os.path.dirname(program) or "."),
                                   os.path.basename(program))
        else:
            found = shutil.which(program)
            if found is None:
                raise Failure("program not found in PATH: " + program)
            program = os.path.abspath(found)
        if not os.access(program, os.X_OK):
            raise Failure("not executable: " + program)
        self.program, self.args, self.say, self.show = program, args, say, show
        self.name = os.path.basename(program)
        self.method = None
        self.status = "unknown"  # signal, exit or unknown
        self.signal = self.exit_code = self.elapsed = self.core = self.pid = None
        self.pattern = read_core_pattern()
        self.soft, self.hard = resource.getrlimit(resource.RLIMIT_CORE)

    # --- The kernel's image -------------------------------------------------------------

    def image_glob(self):
        """The files the core pattern names, as a glob: every specifier but %% matches
        anything. None for a pattern that hands the image to a handler."""
        if self.pattern.startswith("|"):
            return None
        parts = re.split(r"(%.)", self.pattern)
        text = "".join("%" if part == "%%" else "*" if part.startswith("%") and len(part) == 2
                       else glob.escape(part) for part in parts)
        # The kernel appends ".PID" when asked to and the pattern has no %p of its own.
        if read_proc("core_uses_pid", "0") == "1" and "%p" not in self.pattern:
            text += ".[0-9]*"
        return text if text.startswith("/") else os.path.join(glob.escape(self.out_dir), text)

    @staticmethod
    def snapshot(pattern):
        found = {}
        for path in glob.glob(pattern) if pattern else []:
            if os.path.isfile(path):
                status = os.stat(path)
                found[path] = (status.st_ino, status.st_size, status.st_mtime_ns)
        return found

    def run_with_kernel_dump(self):
        pattern = self.image_glob()
        before = self.snapshot(pattern)
        hard = self.hard
        start = time.monotonic()
        child = subprocess.Popen([self.program] + self.args, cwd=self.out_dir,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                                       (hard, hard)))
        output = child.communicate()[0]
        self.elapsed = time.monotonic() - start
        self.pid = child.pid
        self.show(output.decode(errors="replace"))
        if child.returncode < 0:
            self.status, self.signal = "signal", -child.returncode
        else:
            self.status, self.exit_code = "exit", child.returncode
        # The kernel has written the image before the parent's wait returns: the newest file
        # that is new or changed since the start is the one.
        changed = [path for path, identity in self.snapshot(pattern).items()
                   if before.get(path) != identity]
        self.core = max(changed, key=os.path.getmtime) if changed else None

    # --- gdb's image --------------------------------------------------------------------

    def run_under_gdb(self):
        if shutil.which("gdb") is None:
            raise Failure("gdb is needed to write the image here, and it is not installed")
        partial = os.path.join(self.out_dir, ".core.%s.%d.partial" % (self.name, os.getpid()))
        clock = 'python import time; print("kel-%s", time.monotonic_ns())'
        # The program runs to the first signal that stops it; the image is written while every
        # thread is still there. The two time stamps frame the run, not gdb's start-up.
        commands = ["set pagination off", "set confirm off", "set print thread-events off",
                    clock % "start", "run", clock % "end", "info proc",
                    "generate-core-file " + partial, "kill"]
        log = subprocess.run(["gdb", "-nx", "-batch"] + [word for command in commands
                                                         for word in ("-ex", command)] +
                             ["--args", self.program] + self.args, cwd=self.out_dir,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True,
                             errors="replace").stdout

        def found(expression):
            match = re.search(expression, log, re.M)
            return match.group(1) if match else None

        start, end = found(r"^kel-start (\d+)$"), found(r"^kel-end (\d+)$")
        if start and end:
            self.elapsed = (int(end) - int(start)) / 1e9
        self.pid = int(found(r"^process (\d+)$") or 0) or None
        received = found(r"received signal (SIG[A-Z0-9]+)")
        exited = found(r"\[Inferior \d+ \(process \d+\) exited (.*)\]$")
        if received:
            self.status, self.signal = "signal", int(getattr(signal, received, 0)) or None
        elif exited:
            self.status = "exit"
            self.exit_code = 0 if exited == "normally" else int(exited.split()[-1], 8)
        if self.status == "signal" and os.path.isfile(partial) and os.path.getsize(partial):
            self.core = os.path.join(self.out_dir, "core.%s.%s" % (self.name,
                                                                 self.pid or os.getpid()))
            os.replace(partial, self.core)
        else:
            if os.path.exists(partial):
                os.remove(partial)
            if self.status != "exit":
                self.say("gdb wrote no image; its output was:")
                for line in log.splitlines():
                    self.say("  " + line)

    # --- Which way ----------------------------------------------------------------------

    def no_kernel_image(self):
        """Why the kernel's image did not come, and what would bring one."""
        self.say("the kernel wrote no image: core pattern '%s', ulimit -c %s (hard limit %s)"
                 % (self.pattern, blocks(self.soft), blocks(self.hard)))
        if self.hard == 0:
            self.say("  the hard limit forbids images: raise it (ulimit -H -c unlimited as "
                     "root, or limits.conf)")
        elif self.pattern.startswith("|"):
            self.say("  the kernel hands images to %s; take it from there (coredumpctl, "
                     "/var/crash)" % self.pattern[1:])
        else:
            self.say("  check that the pattern names a directory the program may write to")
        self.say("  or let this script write the image through gdb: leave KEL_CORE_METHOD unset")

    def write(self):
        forced = os.environ.get("KEL_CORE_METHOD", "")
        if forced not in ("", "kernel", "gdb"):
            raise Failure("KEL_CORE_METHOD is '%s'; it may be kernel, gdb or empty" % forced)
        self.method = forced or "kernel"
        if not forced and self.pattern.startswith("|"):
            self.say("the kernel hands core images to '%s'; writing the image through gdb"
                     % self.pattern[1:])
            self.method = "gdb"
        elif not forced and self.hard == 0:
            self.say("the hard limit on core size is 0; writing the image through gdb")
            self.method = "gdb"
        if self.method == "kernel":
            self.run_with_kernel_dump()
            if self.status == "signal" and self.core is None:
                if forced:
                    self.no_kernel_image()
                else:
                    self.say("the kernel wrote no image for pattern '%s'; running it again "
                             "under gdb" % self.pattern)
                    self.method, self.status, self.signal, self.elapsed = "gdb", "unknown", \
                        None, None
        if self.method == "gdb":
            self.run_under_gdb()
        return self

    def ending(self):
        """How the program ended: "by SIGABRT after 1.012 s", "with exit status 1 after
        0.002 s" or "how is not known"."""
        if self.status == "signal":
            return "by %s after %.3f s" % (signal_name(self.signal), self.elapsed or 0)
        if self.status == "exit":
            return "with exit status %d after %.3f s" % (self.exit_code, self.elapsed or 0)
        return "how is not known"


def read_proc(name, default):
    try:
        with open("/proc/sys/kernel/" + name, encoding="utf-8") as source:
            return source.read().strip() or default
    except OSError:
        return default


def read_core_pattern():
    return read_proc("core_pattern", "core")
