# SPDX-License-Identifier: MIT
"""Running the benchmark programs: a measured run in passes, whose results are merged into one
file per run, or a smoke run, every benchmark once for a moment."""
import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

from .results import fail

# The benchmark programs, in the build directory.
PROGRAMS = {"threadpool": "Libraries/T/ThreadPool/Benchmark/kel-bench-threadpool",
            "exceptions": "Libraries/E/Exceptions/Benchmark/kel-bench-exceptions"}
RAISED_CACHE = "glibc.pthread.stack_cache_size=1073741824"

# What run measures: (results file, program, arguments, glibc tunables of the process). The
# benchmarks of one side alone are for stacks. The pool comparisons run once more with glibc's
# cache of thread stacks raised from its 40 MiB to 1 GiB; glibc reads it when a process starts.
RUNS = [("bench-threadpool.json", "threadpool", ["--benchmark_filter=-Alone/"], ""),
        ("bench-exceptions.json", "exceptions", [], ""),
        ("bench-stack-cache.json", "threadpool",
         ["--benchmark_filter=^BM_PoolFloorWindow/limit:(16|64|0)/",
          "--benchmark_context=stack_cache=raised"], RAISED_CACHE)]

# A measured run is PASSES passes; a pass runs each program of RUNS once, as a process that runs
# every benchmark once in an order of its own: a slow moment of the machine spreads over all
# figures instead of spoiling one, and a pass's end shows how far the run is. A pass's results
# are its repetition.
PASSES = 9
MEASURED = ["--benchmark_repetitions=1", "--benchmark_enable_random_interleaving=true"]
SMOKE = ["--benchmark_min_time=0.001", "--benchmark_repetitions=1"]

# A benchmark that its program runs once (Repetitions(1): a count, or one long run) has
# "/repeats:1" in its name; the passes after the first leave it out.
ONCE_ONLY = "/repeats:1(/|$)"


def later_pass(arguments):
    """The arguments of a run for a pass after the first: its filter, when it leaves out
    (a leading "-") or there is none, also leaves out what runs once."""
    flag = "--benchmark_filter="
    filters = [a for a in arguments if a.startswith(flag)]
    if not filters:
        return [*arguments, f"{flag}-{ONCE_ONLY}"]
    pattern = filters[0][len(flag):]
    if not pattern.startswith("-"):
        return arguments
    return [f"{flag}-({pattern[1:]}|{ONCE_ONLY})" if a == filters[0] else a for a in arguments]


def results(build, smoke=False):
    """The results files of RUNS; a smoke run's have names of their own, so that make
    bench-docs never takes its figures for a run's."""
    return [build / (f"smoke-{name}" if smoke else name) for name, *_ in RUNS]


def environment(tunables):
    """This process's environment, with glibc tunables added to those already set."""
    if not tunables:
        return None
    return dict(os.environ, GLIBC_TUNABLES=":".join(
        filter(None, [os.environ.get("GLIBC_TUNABLES"), tunables])))


def measure(build, smoke=False):
    """Runs the runs of RUNS, for a moment (smoke) or measured in PASSES passes, whose results
    are merged into one file per run, a pass's entries with its number as their repetition; a
    benchmark run once runs in the first pass only. The programs' own output is kept back (the
    table shows their figures) and shown only when a program fails."""
    outputs = results(build, smoke)
    merged = [None] * len(RUNS)
    passes = 1 if smoke else PASSES
    with tempfile.TemporaryDirectory() as scratch:
        for number in range(passes):
            began = time.monotonic()
            for index, ((_, program, arguments, tunables), out) in enumerate(zip(RUNS, outputs)):
                written = out if smoke else Path(scratch, f"{index}-{number}.json")
                if number > 0:
                    arguments = later_pass(arguments)
                finished = subprocess.run(
                    [build / PROGRAMS[program], *(SMOKE if smoke else MEASURED), *arguments,
                     f"--benchmark_out={written}", "--benchmark_out_format=json"],
                    env=environment(tunables), capture_output=True, text=True)
                if finished.returncode != 0:
                    print(finished.stdout, finished.stderr, sep="")
                    fail(f"{PROGRAMS[program]} failed")
                if smoke:
                    continue
                data = json.loads(written.read_text(encoding="utf-8"))
                for entry in data["benchmarks"]:
                    entry["repetition_index"] = number
                if merged[index] is None:
                    merged[index] = data
                else:
                    merged[index]["benchmarks"] += data["benchmarks"]
            if not smoke:
                print(f"bench: pass {number + 1} of {passes} done, "
                      f"{time.monotonic() - began:.0f} s", flush=True)
    if not smoke:
        for data, out in zip(merged, outputs):
            out.write_text(json.dumps(data, indent=1), encoding="utf-8")
    return outputs
