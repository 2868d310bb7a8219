# SPDX-License-Identifier: MIT
"""Figures that need a tool of their own, each a table kept in the build directory: the threads
that map a fresh stack (perf) and the instructions per thread object or job (valgrind's
callgrind); and where a job's instructions go, printed only."""
import datetime
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
from pathlib import Path

from .passes import PROGRAMS, RAISED_CACHE, environment
from .results import BATCH, LIMITS, fail, machine

# The counted bursts of jobs, kel's and asio's, each on a warm pool, and the jobs of one.
JOB_FUNCTIONS = ("countedKelJobs", "countedAsioJobs")
JOBS = 20000


def threadpool(build, tool, package):
    program = build / PROGRAMS["threadpool"]
    if not os.access(program, os.X_OK):
        fail(f"no {program}: run make bench first")
    if not shutil.which(tool):
        fail(f"{tool} is missing (Debian: {package})")
    return program


def keep(build, section, lines):
    """Prints a table of a run of its own under the line naming its machine, and keeps it in
    the build directory, where docs takes it from."""
    context = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
               "host_name": socket.gethostname(), "num_cpus": os.cpu_count(),
               "load_avg": os.getloadavg()}
    text = "\n".join([machine("", context), ""] + lines) + "\n"
    (build / f"bench-{section}.md").write_text(text, encoding="utf-8")
    print(text, end="")
    return 0


def stacks(build):
    """A thread whose stack is not one of glibc's cache of freed stacks costs an mmap, an
    mprotect for its guard page, the page faults of a new mapping and, once the cache is full,
    an munmap with its cross-CPU TLB flushes. Counts, with perf, the mmap calls that map a stack
    (MAP_STACK) and the clone3 calls of one process per figure."""
    program = threadpool(build, "perf", "linux-perf")
    lines = ["| Threads that map a fresh stack | limit 1 | 4 | 16 | 64 | no limit |",
             "|---|---|---|---|---|---|"]
    for tunables in ("", RAISED_CACHE):
        for side, label in [("Pool", "pool"), ("DesignFloor", "design floor"),
                            ("HandWritten", "hand-written limit")]:
            cells = []
            for limit in LIMITS:
                counted = subprocess.run(
                    ["perf", "stat", "-x,", "-e", "syscalls:sys_enter_mmap", "--filter",
                     "flags & 0x20000", "-e", "syscalls:sys_enter_clone3", program,
                     f"--benchmark_filter=^BM_{side}Alone/limit:{limit}/",
                     "--benchmark_min_time=0.5"], env=environment(tunables),
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
                # perf's lines: count,unit,event,... among the program's own on stderr.
                fields = [line.split(",") for line in counted.stderr.splitlines()]
                counts = {f[2]: float(f[0]) for f in fields if f[2:] and "sys_enter" in f[2]}
                mmaps, clones = (counts[f"syscalls:sys_enter_{c}"] for c in ("mmap", "clone3"))
                cells.append(f"{100 * mmaps / clones:.1f}%")
            raised = ", stack cache raised to 1 GiB" if tunables else ""
            lines.append(f"| {label}{raised} | " + " | ".join(cells) + " |")
    return keep(build, "stacks", lines)


def callgrind(program, function, benchmark, scratch):
    """Runs the benchmark of program under callgrind, which writes its counts when function is
    entered and again when it returns; the path of the second, the function's own."""
    # The two triggers need patterns of their own: callgrind keeps one per pattern.
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/cg",
                    f"--dump-before=*{function}*", f"--dump-after=*{function}(*", program,
                    f"--benchmark_filter=^{benchmark}"], capture_output=True, check=True)
    return Path(scratch, "cg.2")


def instructions(build):
    """Counts, under callgrind, on all threads (not the kernel's share), the instructions of one
    counted function of the threadpool program per thread object or job. The median of five
    runs, since how the threads meet (whether a join or a worker has to wait) changes the path
    taken by a few per cent."""
    program = threadpool(build, "valgrind", "valgrind")

    def per_item(function, benchmark="BM_CountedAlone", items=BATCH):
        counts = []
        for _ in range(5):
            with tempfile.TemporaryDirectory() as scratch:
                counted = callgrind(program, function, benchmark, scratch).read_text()
                summary = re.search(r"^summary: (\d+)", counted, re.M)
                counts.append(round(int(summary.group(1)) / items))
        return statistics.median(counts)

    raw, ours, pool, floor = map(per_item, ["countedRawThreads", "countedBoostThreads",
                                            "countedPool", "countedDesignFloor"])
    kel, asio = (per_item(function, "BM_CountedJobsAlone", JOBS) for function in JOB_FUNCTIONS)
    return keep(build, "instructions", [
        "Instructions per thread object or job (callgrind, all threads, user space only):", "",
        "| Figure | Instructions |", "|---|---|",
        f"| raw boost::thread (start, join, delete) | {raw} |",
        f"| BoostThread (start, join, destroy) | {ours} |",
        f"| BoostThread over raw boost::thread | {ours - raw} |",
        f"| pool, limit 16 | {pool} |", f"| design floor, limit 16 | {floor} |",
        f"| pool over design floor | {pool - floor} |",
        f"| a job of a burst, kel's warm pool, limit 4 (add, run, future) | {kel} |",
        f"| a job of a burst, asio's warm thread_pool, 4 threads (post, run, future) | {asio} |",
        f"| kel's job over asio's | {kel - asio} |"])


def profile(build, shown=25):
    """Where a job of a burst spends its instructions, kel's pool beside asio's: one run of each
    counted burst under callgrind, and per function the instructions per job in it and in what
    it calls (inclusive) and in it alone (self), the most first. For finding what to change;
    nothing of it goes into a document."""
    program = threadpool(build, "valgrind", "valgrind")
    if not shutil.which("callgrind_annotate"):
        fail("callgrind_annotate is missing (Debian: valgrind)")
    for function in JOB_FUNCTIONS:
        with tempfile.TemporaryDirectory() as scratch:
            counted = callgrind(program, function, "BM_CountedJobsAlone", scratch)
            for inclusive in ("yes", "no"):
                annotated = subprocess.run(
                    ["callgrind_annotate", f"--inclusive={inclusive}", "--threshold=100",
                     str(counted)], capture_output=True, text=True, check=True).stdout
                title = "inclusive" if inclusive == "yes" else "self"
                print(f"\n{function}: instructions per job of {JOBS}, {title}, "
                      f"{shown} functions")
                found = re.findall(r"^ *([\d,]+) \([ \d.]+%\)  (.*)$", annotated, re.M)
                # The frames that were running when a dump was taken are left out: the main
                # thread's above the counted function and the bottom frames of the pools'
                # threads, which the dump charges with what ran below them.
                found = [(count, name) for count, name in found[1:] if not re.search(
                    r"libbenchmark|ld-linux|\(below main\)|__libc_start|^\?\?\?:main |"
                    r":(clone|start_thread('\d+)?|0x[0-9a-f]+|\w*posix_thread_function)(\s|$)|"
                    r"thread_data<|posix_thread::func<|BM_CountedJobsAlone", name)]
                for count, name in found[:shown]:
                    # The function without its file and library, shortened to a line.
                    name = re.sub(r"^\S*?:|\s\[[^]]*\]$", "", name)
                    print(f"{int(count.replace(',', '')) / JOBS:9.1f}  {name[:110]}")
    return 0
