# SPDX-License-Identifier: MIT
"""The table of a run: one row per figure, the median over the repetitions and the quartiles;
the count of a smoke run; and writing a table between a document's markers."""
import json
import statistics
from pathlib import Path

from .results import (BATCH, JB, LIMITS, RAISED, THREADS, UNIT_SECONDS, W, expand, fail, fmt, load,
                      machine, seconds, spread)

ONCE = [None]
J1 = "BM_JobOneByOne/threads:4"  # kel's pool, asio's and std::async, one job at a time

# The rows of the table: (kind, arguments, label, what...); every string, also in a tuple,
# is formatted per argument: {arg} as it is, {limit} as "limit 16" or "no limit". Kinds:
#   paired  a ratio measured in pairs: benchmark, its ratio counter, the two sides' counters (us)
#   ratio   two sources across their repetitions, times scale (a benchmark's time per iteration,
#           or (benchmark, counter) in us per thread object)
#   figure  a source in unit, times scale: a time per iteration, or (benchmark, counter)
ROWS = [
    ("section", ONCE, "Ratios: ours / what a user writes instead"),
    ("paired", LIMITS, "pool / hand-written limit, {limit} (per thread)", W, "pool_per_hand",
     "pool_us", "hand_us"),
    ("paired", [16, 64, 0], "pool / hand-written limit, {limit}, stack cache raised", W + RAISED,
     "pool_per_hand", "pool_us", "hand_us"),
    ("paired", ONCE, "pool, no limit / std::async per job (per thread)", "BM_PoolBesideAsync",
     "pool_per_async", "pool_us", "async_us"),
    ("paired", LIMITS, "callable job / derived-class job, pool {limit} (per job)",
     "BM_PoolTaskBesideThread/limit:{arg}", "task_per_thread", "task_us", "thread_us"),
    ("ratio", [4, 16], "pool at limit {arg} / queue to {arg} long-lived threads (per task)",
     (W, "pool_us"), "BM_WorkQueue/threads:{arg}", 1 / BATCH),
    ("paired", ONCE, "BoostThread / raw boost::thread (start, join, destroy)",
     "BM_ThreadObjectBesideRawThread", "ratio", "kel_us", "raw_us"),
    ("ratio", ONCE, "kel exception / std::runtime_error, construct", "BM_ChainConstruct",
     "BM_RuntimeErrorConstruct"),
    ("ratio", ONCE, "kel exception / std::runtime_error, throw and catch", "BM_ChainThrowCatch",
     "BM_RuntimeErrorThrowCatch"),
    ("ratio", ONCE, "local five-record chain / local std::runtime_error, build, throw e;, catch",
     "BM_LocalChainThrowCatch", "BM_LocalRuntimeErrorThrowCatch"),
    ("ratio", [1, 4, 16], "catch, pushBack, rethrow / catch, rethrow, {arg} level(s)",
     "BM_ChainRethrow/levels:{arg}", "BM_RuntimeErrorRethrow/levels:{arg}"),
    ("section", ONCE, "Jobs with futures: kel's pool beside boost::asio::thread_pool, std::async"),
    ("paired", THREADS, "kel / asio, warm, a burst of 20,000, {arg} thread(s) (per job)",
     JB, "kel_per_asio", "kel_us", "asio_us"),
    ("paired", ONCE, "kel / asio, warm, one job at a time, 4 thread(s) (per job)", J1,
     "kel_per_asio", "kel_us", "asio_us"),
    ("paired", ONCE, "kel with 4 thread(s) / std::async, one job at a time (per job)", J1,
     "kel_per_async", "kel_us", "async_us"),
    ("figure", THREADS, "kel's pool, warm, a burst of 20,000, {arg} thread(s), per job",
     (JB, "kel_us"), "us"),
    ("figure", THREADS, "asio's thread_pool, warm, a burst of 20,000, {arg} thread(s), per job",
     (JB, "asio_us"), "us"),
    ("figure", ONCE, "std::async, a burst of 20,000, per job", ("BM_JobBurstAsync", "async_us"),
     "us"),
    ("figure", ONCE, "kel's pool, warm, one job at a time, 4 thread(s), per job", (J1, "kel_us"),
     "us"),
    ("figure", ONCE, "asio's thread_pool, warm, one job at a time, 4 thread(s), per job",
     (J1, "asio_us"), "us"),
    ("figure", ONCE, "std::async, one job at a time, per job", (J1, "async_us"), "us"),
    ("figure", ONCE, "heap a queued job holds, 10,000 queued, kel's pool",
     ("BM_QueuedJobMemory", "kel_bytes_per_job"), "B"),
    ("figure", ONCE, "heap a queued job holds, 10,000 queued, asio's thread_pool",
     ("BM_QueuedJobMemory", "asio_bytes_per_job"), "B"),
    ("figure", ONCE, "most heap held while 10,000 jobs are queued, kel's pool",
     ("BM_QueuedJobMemory", "kel_peak_kib"), "KiB"),
    ("figure", ONCE, "most heap held while 10,000 jobs are queued, asio's thread_pool",
     ("BM_QueuedJobMemory", "asio_peak_kib"), "KiB"),
    ("figure", ONCE, "heap allocations per job of a burst, 4 thread(s), kel's pool",
     ("BM_QueuedJobMemory", "kel_allocations_per_job"), ""),
    ("figure", ONCE, "heap allocations per job of a burst, 4 thread(s), asio's thread_pool",
     ("BM_QueuedJobMemory", "asio_allocations_per_job"), ""),
    ("section", ONCE, "The pool beside its design's floor and the stack cache"),
    ("paired", LIMITS, "pool / design floor, {limit} (per thread)", W, "pool_per_floor", "pool_us",
     "floor_us"),
    ("ratio", [16, 64, 0], "pool, stack cache raised / as it is, {limit} (per thread)",
     (W + RAISED, "pool_us"), (W, "pool_us")),
    ("ratio", [16, 64, 0],
     "hand-written limit, stack cache raised / as it is, {limit} (per thread)",
     (W + RAISED, "hand_us"), (W, "hand_us")),
    ("paired", [16, 64], "pool, 64 KiB stacks / default stacks, {limit} (per thread)",
     "BM_PoolStackSizes/limit:{arg}", "kib64_per_default", "kib64_us", "default_us"),
    ("paired", [16, 64], "pool, 256 KiB stacks / default stacks, {limit} (per thread)",
     "BM_PoolStackSizes/limit:{arg}", "kib256_per_default", "kib256_us", "default_us"),
    ("figure", ONCE, "BoostThread over raw boost::thread (start, join, destroy), paired",
     ("BM_ThreadObjectBesideRawThread", "overhead_ns"), "ns"),
    ("figure", ONCE, "of that, handing the handle to the new thread (its two atomic steps)",
     "BM_HandlePublicationSteps", "ns"),
    ("figure", ONCE, "design floor, limit 16: threads mutex held, share of the time",
     ("BM_DesignFloorLockHold/limit:16", "held_share"), "%", 100.0),
    ("figure", ONCE, "design floor, limit 16: holds per thread object",
     ("BM_DesignFloorLockHold/limit:16", "holds_per_thread"), ""),
    ("figure", ONCE, "design floor, limit 16: one hold by an add",
     ("BM_DesignFloorLockHold/limit:16", "add_hold_us"), "us"),
    ("figure", ONCE, "design floor, limit 16: one hold by an exit callback",
     ("BM_DesignFloorLockHold/limit:16", "exit_hold_us"), "us"),
    ("figure", ONCE, "heap allocations per thread object, limit 16, pool",
     ("BM_AllocationsPerThread", "pool"), ""),
    ("figure", ONCE, "heap allocations per thread object, limit 16, design floor",
     ("BM_AllocationsPerThread", "design_floor"), ""),
    ("figure", ONCE, "heap allocations per thread object, limit 16, hand-written limit",
     ("BM_AllocationsPerThread", "hand_written"), ""),
    ("section", ONCE, "Latencies"),
    ("figure", ONCE, "pool join() returns after the last body returned", "BM_PoolJoinLatency",
     "ms"),
    ("figure", [20, 60, 130], "pool join() called right after adding one body of {arg} ms",
     "BM_PoolJoinShortBatch/work_ms:{arg}", "ms"),
    ("figure", [1, 10, 100], "blockedSleep returns after setStopFlag, slice {arg} ms",
     "BM_BlockedSleepStopLatency/slice_ms:{arg}", "ms"),
    ("section", ONCE, "Other figures"),
    ("figure", ONCE, "setMaximumRunningThreads, nothing pending (the call)",
     "BM_PoolRaiseLimit/pending:0", "us"),
    ("figure", ONCE, "setMaximumRunningThreads starting 64 pending (per thread)",
     "BM_PoolRaiseLimit/pending:64", "us", 1 / 64),
    ("figure", [1, 4, 16], "str() of a chain of {arg} record(s)", "BM_ChainStr/records:{arg}",
     "us"),
    ("figure", ONCE, "heap allocations, local five-record chain: build, throw e;, catch",
     ("BM_LocalChainThrowCatch", "allocations"), ""),
    ("figure", ONCE, "of that, building the chain",
     ("BM_LocalChainThrowCatch", "build_allocations"), ""),
    ("figure", ONCE, "heap allocations, local std::runtime_error: build, throw e;, catch",
     ("BM_LocalRuntimeErrorThrowCatch", "allocations"), ""),
    ("figure", [1000, 10000, 100000], "pool at limit 16, {arg} threads (per thread)",
     "BM_PoolScale/threads:{arg}", "us", lambda threads: 1 / threads),
    ("figure", ONCE, "one thread object alone (one reference member), as the allocator holds it",
     ("BM_PoolMemoryPerPendingThread/pending:1000", "object_bytes"), "B"),
    ("figure", [1000, 100000], "heap held per pending thread, {arg} pending, object included",
     ("BM_PoolMemoryPerPendingThread/pending:{arg}", "held_bytes_per_pending"), "B"),
    ("figure", [1000, 100000], "heap the pool itself holds per pending thread, {arg} pending",
     ("BM_PoolMemoryPerPendingThread/pending:{arg}", "pool_bytes_per_pending"), "B"),
]


class Table:
    """Each figure is the median over the repetitions, with the quartiles of the repetitions,
    or for a ratio of two benchmarks those of every repetition of one to every one of the other."""

    def __init__(self, runs):
        self.runs, self.rows, self.missing = runs, [], []

    def series(self, source, value):
        """{repetition: value(entry, counter)} of a name or (name, counter); None when missing."""
        name, counter = source if isinstance(source, tuple) else (source, None)
        entries = self.runs.get(name)
        if not entries:
            self.missing.append(name)
            return None
        values = {index: value(entry, counter) for index, entry in entries.items()}
        return None if None in values.values() else values

    def section(self, title):
        self.rows.append((f"**{title}**", "", "", ""))

    def paired(self, label, name, ratio, top, bottom):
        series = self.series(name, lambda e, _: (e.get(ratio), e.get(top), e.get(bottom)))
        if series and all(None not in values for values in series.values()):
            ratios, tops, bottoms = zip(*series.values())
            self.rows.append((label, f"{statistics.median(ratios):.2f}x", spread(ratios, "x"),
                              f"{fmt(statistics.median(tops))} us vs "
                              f"{fmt(statistics.median(bottoms))} us, paired"))

    def ratio(self, label, top, bottom, scale=1.0):
        def value(entry, counter):
            return entry[counter] * 1e-6 if counter else seconds(entry) * scale
        tops, bottoms = self.series(top, value), self.series(bottom, value)
        if tops and bottoms:
            ratios = [t / b for t in tops.values() for b in bottoms.values() if b > 0]
            top_us, bottom_us = (statistics.median(s.values()) * 1e6 for s in (tops, bottoms))
            self.rows.append((label, f"{top_us / bottom_us:.2f}x", spread(ratios, "x"),
                              f"{fmt(top_us)} us vs {fmt(bottom_us)} us"))

    def figure(self, label, source, unit, scale=1.0):
        def value(entry, counter):
            if counter:
                return None if entry.get(counter) is None else entry[counter] * scale
            return seconds(entry) * scale / UNIT_SECONDS[unit]
        series = self.series(source, value)
        if series:
            values, suffix = list(series.values()), f" {unit}" if unit else ""
            self.rows.append((label, f"{fmt(statistics.median(values))}{suffix}",
                              spread(values, suffix), f"{len(values)} run(s)"))

    def text(self):
        header = ("Figure", "Median", "Spread (quartiles)", "Compared / runs")
        widths = [max(len(row[i]) for row in self.rows + [header]) for i in range(4)]
        lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
                 for cells in [header] + self.rows]
        lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
        if self.missing:
            lines.append("\nNot in the results: " + ", ".join(sorted(set(self.missing))))
        return "\n".join(lines) + "\n"


def report(paths):
    """The table of results files, under a line per file naming its program and machine."""
    runs, contexts = load(paths)
    table = Table(runs)
    for kind, arguments, *fields in ROWS:
        for arg in arguments:
            getattr(table, kind)(*(expand(field, arg) for field in fields))
    heads = []
    for path, context in zip(paths, contexts):
        program = context.get("executable", str(path)).rsplit("/", 1)[-1]
        raised = ", stack cache raised" if context.get("stack_cache") == "raised" else ""
        heads.append(machine(f"{program}{raised}, ", context))
    return "\n".join(heads) + "\n\n" + table.text()


def tally(paths):
    """Says how many benchmarks of each file ran and names those that failed; 1 if one did."""
    failed = not paths
    for path in paths:
        entries = json.loads(Path(path).read_text(encoding="utf-8"))["benchmarks"]
        runs = [e for e in entries if e.get("run_type", "iteration") == "iteration"]
        errors = sorted({e["run_name"] for e in runs if e.get("error_occurred")})
        print(f"{path}: {len({e['run_name'] for e in runs}) - len(errors)} benchmark(s) ran, "
              f"{len(errors)} failed")
        for name in errors:
            print(f"  failed: {name}")
        failed = failed or bool(errors) or not runs
    if failed:
        print("Smoke run: FAILED")
        return 1
    print("Smoke run: every benchmark built and ran once; a smoke run measures nothing, so no "
          "figures are shown.")
    return 0


def into(document, section, text):
    """Replaces what stands between the section's markers in document with text."""
    begin, end = f"<!-- bench-{section}: begin -->", f"<!-- bench-{section}: end -->"
    content = Path(document).read_text(encoding="utf-8")
    start = content.find(begin)
    stop = content.find(end, start)
    if start < 0 or stop < 0:
        fail(f"{document}: no lines {begin} ... {end} to write between")
    Path(document).write_text(content[:start + len(begin)] + "\n" + text + content[stop:],
                              encoding="utf-8")
