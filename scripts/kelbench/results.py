# SPDX-License-Identifier: MIT
"""What the benchmark programs wrote (Google Benchmark's JSON), read: the runs per benchmark and
repetition, their times, and the statistics and number formats that the table and the chart
share."""
import json
import re
import statistics
import sys
from pathlib import Path

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
BATCH = 256  # thread objects, tasks or std::async calls per iteration of a batch benchmark
LIMITS = [1, 4, 16, 64, 0]
RAISED = " [stack cache raised]"  # a benchmark of a run whose context says stack_cache=raised
W = "BM_PoolFloorWindow/limit:{arg}"  # the pool, its design floor and the hand-written limit
THREADS = [1, 4, 16, 64]  # the threads of both pools in the job bursts
JB = "BM_JobBurst/threads:{arg}"  # kel's pool and asio's thread_pool, bursts of 20,000 jobs


def fail(message):
    sys.exit(f"bench: {message}")


def shown(limit):
    return "no limit" if limit == 0 else f"limit {limit}"


def expand(field, arg):
    """A field of ROWS or SERIES for one argument."""
    if isinstance(field, str):
        return field.format(arg=arg, limit=shown(arg))
    if isinstance(field, tuple):
        return tuple(expand(part, arg) for part in field)
    return field(arg) if callable(field) else field


def key(run_name):
    """The benchmark's name without the suffixes the library adds to it."""
    return re.sub(r"/(manual_time|real_time|iterations:\d+|repeats:\d+)", "", run_name)


def load(paths):
    """The plain (non-aggregate) runs of the files, {benchmark: {repetition: entry}}, and the
    files' contexts."""
    runs, contexts = {}, []
    for path in paths:
        data = json.loads(Path(path).read_text(encoding="utf-8"))
        suffix = RAISED if data["context"].get("stack_cache") == "raised" else ""
        for entry in data["benchmarks"]:
            if entry.get("run_type", "iteration") != "iteration" or entry.get("error_occurred"):
                continue
            name = key(entry["run_name"]) + suffix
            runs.setdefault(name, {})[entry.get("repetition_index", 0)] = entry
        contexts.append(data["context"])
    return runs, contexts


def seconds(entry):
    """A time per iteration: wall-clock for a benchmark that waits for threads (real or manual
    time), else the CPU time of its thread, so that a moment without the CPU does not count."""
    wall_clock = re.search(r"/(manual_time|real_time)", entry["run_name"])
    measured = entry["real_time"] if wall_clock else entry["cpu_time"]
    return measured * UNIT_SECONDS[entry["time_unit"]]


def fmt(value):
    if value == 0:
        return "0"
    digits = 0 if abs(value) >= 100 else 1 if abs(value) >= 10 else 2 if abs(value) >= 1 else 3
    return f"{value:.{digits}f}"


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    lower, _, upper = statistics.quantiles(values, n=4, method="inclusive")
    return lower, upper


def spread(values, unit):
    """The lower and upper quartile; a figure run once has none."""
    lower, upper = quartiles(values)
    return f"{fmt(lower)} - {fmt(upper)}{unit}" if len(values) > 1 else "-"


def machine(what, context):
    """The line that names a run's machine, from a results file's context."""
    load_average = ", ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    return (f"- {what}{context.get('date', '?')}, on {context.get('host_name', '?')}: "
            f"{context.get('num_cpus', '?')} CPUs, load average {load_average}")
