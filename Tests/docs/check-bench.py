#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the code of scripts/bench (and its parts in scripts/kelbench) that turns benchmark
results into documents, on a small set of results made here in Google Benchmark's JSON form: its
table (the figures, --into, --smoke) and its chart (one series per kind of benchmark found,
every point on the plot); and, in a copy of the tree with fake benchmark programs, its smoke
run and its docs job.

Usage: check-bench.py SOURCE_DIR
"""
import contextlib
import io
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

# The parts of scripts/bench, from the source tree given; no byte-code caches there.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(sys.argv[1]).resolve() / "scripts"))
from kelbench import passes  # noqa: E402

LIMITS = [1, 4, 16, 64, 0]
# Per repetition: the pool's, the floor's and the hand-written limit's microseconds per thread.
REPETITIONS = [(40.0, 39.0, 20.0), (44.0, 40.0, 22.0), (48.0, 41.0, 30.0)]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def window_entry(limit, repetition, pool, floor, hand):
    name = f"BM_PoolFloorWindow/limit:{limit}/manual_time"
    scale = limit_scale(limit)
    return {"name": name, "run_name": name, "run_type": "iteration",
            "repetition_index": repetition, "real_time": 30.0, "cpu_time": 10.0,
            "time_unit": "ms", "pool_us": pool * scale, "floor_us": floor * scale,
            "hand_us": hand * scale, "pool_per_floor": pool / floor, "pool_per_hand": pool / hand}


def limit_scale(limit):
    """Higher limits cost more, so that every point of a series lies elsewhere."""
    return 1.0 + LIMITS.index(limit) * 0.25


def results(directory, raised):
    context = {"date": "2026-01-01T00:00:00+00:00", "host_name": "fixture", "num_cpus": 2,
               "load_avg": [0.5, 0.5, 0.5], "executable": "kel-bench-threadpool"}
    if raised:
        context["stack_cache"] = "raised"
    limits = [16, 64, 0] if raised else LIMITS
    entries = [window_entry(limit, index, *(v * (0.5 if raised else 1.0) for v in values))
               for limit in limits for index, values in enumerate(REPETITIONS)]
    if not raised:
        # The pool with no limit beside std::async, paired: 50 against 40, 44, 60 us.
        entries += [{"name": "BM_PoolBesideAsync/manual_time",
                     "run_name": "BM_PoolBesideAsync/manual_time", "run_type": "iteration",
                     "repetition_index": index, "real_time": 30.0, "cpu_time": 10.0,
                     "time_unit": "ms", "pool_us": 50.0, "async_us": async_us,
                     "pool_per_async": 50.0 / async_us}
                    for index, async_us in enumerate([40.0, 44.0, 60.0])]
        # Jobs, kel's pool beside asio's, paired: kel 0.5, 0.6, 0.9 us against asio 0.5 us
        # (ratios 1.0, 1.2, 1.8), at each thread count slower by the limit's scale.
        entries += [{"name": f"BM_JobBurst/threads:{threads}/manual_time",
                     "run_name": f"BM_JobBurst/threads:{threads}/manual_time",
                     "run_type": "iteration", "repetition_index": index, "real_time": 20.0,
                     "cpu_time": 10.0, "time_unit": "ms", "kel_us": kel * limit_scale(threads),
                     "asio_us": 0.5 * limit_scale(threads), "kel_per_asio": kel / 0.5}
                    for threads in [1, 4, 16, 64] for index, kel in enumerate([0.5, 0.6, 0.9])]
        entries += [{"name": f"BM_WorkQueue/threads:{threads}/manual_time",
                     "run_name": f"BM_WorkQueue/threads:{threads}/manual_time",
                     "run_type": "iteration", "repetition_index": index,
                     "real_time": 1.28 * (index + 1), "cpu_time": 1.0, "time_unit": "ms"}
                    for threads in [4, 16] for index in range(3)]
        # An aggregate, which the scripts must leave out.
        entries.append(dict(entries[0], run_type="aggregate", aggregate_name="median", pool_us=1e9))
    path = directory / ("raised.json" if raised else "plain.json")
    path.write_text(json.dumps({"context": context, "benchmarks": entries}), encoding="utf-8")
    return path


def run(source, *arguments):
    return subprocess.run([sys.executable, *arguments], cwd=source, capture_output=True, text=True)


def row(table, label):
    for line in table.splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if cells and cells[0] == label:
            return cells
    return None


# A benchmark program: writes the results of two benchmarks, one of them run once as its name
# says, where --benchmark_out says, leaves out what a filter with a leading "-" matches, fails
# them when FAKE_BENCH_FAIL is set, and prints a line of its own.
FAKE_PROGRAM = """#!/usr/bin/env python3
import json, os, re, sys
out = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--benchmark_out=")][0]
left_out = [a.split("=-", 1)[1] for a in sys.argv if a.startswith("--benchmark_filter=-")]
names = [n for n in ["BM_Fake", "BM_FakeOnce/iterations:1/repeats:1"]
         if not any(re.search(pattern, n) for pattern in left_out)]
entries = [{"name": n, "run_name": n, "run_type": "iteration", "real_time": 1.0,
            "cpu_time": 1.0, "time_unit": "ms", "error_occurred": "FAKE_BENCH_FAIL" in os.environ}
           for n in names]
with open(out, "w") as results:
    json.dump({"context": {"arguments": sys.argv[1:]}, "benchmarks": entries}, results)
print("OUTPUT OF THE FAKE PROGRAM")
"""


def check_smoke_and_docs(source, directory, plain, raised):
    """In a copy of the tree at a path with a space, whose benchmark programs are fakes: smoke
    keeps its results apart and fails on a failed benchmark; docs refuses a smoke run's
    results, and from a run's writes its table under the compiler's line and a kept stacks
    table between their markers, and the chart beside the document."""
    # A path with a space, as a clone's may have.
    tree = directory / "with space" / "tree"
    (tree / "scripts").mkdir(parents=True)
    (tree / "docs").mkdir()
    build = tree / "build-bench"
    script = tree / "scripts/bench"
    shutil.copy(source / "scripts/bench", script)
    shutil.copytree(source / "scripts/kelbench", tree / "scripts/kelbench",
                    ignore=shutil.ignore_patterns("__pycache__"))
    # The programs' paths as the tooling knows them.
    for program in passes.PROGRAMS.values():
        (build / program).parent.mkdir(parents=True, exist_ok=True)
        (build / program).write_text(FAKE_PROGRAM, encoding="utf-8")
        (build / program).chmod(0o755)

    smoke = run(tree, str(script), "smoke")
    names = sorted(path.name for path in build.glob("*.json"))
    check(smoke.returncode == 0 and "0 failed" in smoke.stdout and
          "OUTPUT OF THE FAKE PROGRAM" not in smoke.stdout,
          f"smoke of passing programs failed or showed their output:\n{smoke.stdout}")
    check(names and all(name.startswith("smoke-") for name in names),
          f"smoke wrote results a run's could be taken for: {names}")
    arguments = json.loads((build / names[0]).read_text(encoding="utf-8"))["context"]["arguments"]
    check("--benchmark_min_time=0.001" in arguments, f"smoke measured: {arguments}")
    failed = subprocess.run([sys.executable, str(script), "smoke"], cwd=tree, text=True,
                            capture_output=True, env=dict(os.environ, FAKE_BENCH_FAIL="1"))
    check(failed.returncode != 0 and "failed: BM_Fake" in failed.stdout,
          f"smoke let a failed benchmark pass:\n{failed.stdout}")

    document = tree / "docs/performance.md"
    blank = "".join(f"<!-- bench-{s}: begin -->\nSTALE\n<!-- bench-{s}: end -->\n"
                    for s in ("table", "stacks", "instructions"))
    document.write_text(blank, encoding="utf-8")
    (build / "CMakeCache.txt").write_text(f"CMAKE_CXX_COMPILER:FILEPATH={sys.executable}\n",
                                          encoding="utf-8")
    refused = run(tree, str(script), "docs")
    check(refused.returncode != 0 and document.read_text(encoding="utf-8") == blank and
          not (tree / "docs/performance-chart.svg").exists(),
          f"docs took a smoke run's results, or changed the document:\n{refused.stdout}")

    kept = [build / name for name in ("bench-threadpool.json", "bench-exceptions.json",
                                      "bench-stack-cache.json")]
    shutil.copy(plain, kept[0])
    kept[1].write_text(json.dumps({"context": {}, "benchmarks": []}), encoding="utf-8")
    shutil.copy(raised, kept[2])
    (build / "bench-stacks.md").write_text("- kept stacks table\n", encoding="utf-8")
    written = run(tree, str(script), "docs")
    text = document.read_text(encoding="utf-8")
    table = run(source, str(source / "scripts/bench"), "table", *map(str, kept)).stdout
    compiler = subprocess.run([sys.executable, "--version"], capture_output=True,
                              text=True).stdout.split("\n")[0]
    check(written.returncode == 0, f"docs failed: {written.stderr}")
    check(f"<!-- bench-table: begin -->\n- compiled by {compiler}\n{table}<!-- bench-table"
          in text, f"docs wrote another table than the run's:\n{text}")
    check("<!-- bench-stacks: begin -->\n- kept stacks table\n<!-- bench-stacks: end -->" in text,
          f"docs left out the kept stacks table:\n{text}")
    check("<!-- bench-instructions: begin -->\nSTALE\n" in text,
          "docs changed a section it has no kept table for")
    check((tree / "docs/performance-chart.svg").read_text(encoding="utf-8").startswith("<svg"),
          "docs wrote no chart")

    # A measured run: its passes, each a process per program, merged into one file per run,
    # a pass's entries numbered as its repetition, with a line per pass as it ends; what runs
    # once runs in the first pass alone.
    for path in kept:
        path.unlink()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        measured = passes.measure(build)
    lines = printed.getvalue().splitlines()
    check(len(lines) == passes.PASSES and
          all(re.fullmatch(rf"bench: pass {n} of {passes.PASSES} done, [0-9]+ s", line)
              for n, line in enumerate(lines, 1)),
          f"a measured run did not show each pass as it ended:\n{printed.getvalue()}")
    check(measured == kept, f"a measured run wrote {measured}, not {kept}")
    for path in kept:
        entries = json.loads(path.read_text(encoding="utf-8"))["benchmarks"]
        # The stack cache's run picks its benchmarks by name, which the fake does not honour.
        once = list(range(passes.PASSES)) if path == kept[2] else [0]
        for name, repetitions in [("BM_Fake", list(range(passes.PASSES))),
                                  ("BM_FakeOnce/iterations:1/repeats:1", once)]:
            found = sorted(e.get("repetition_index", -1) for e in entries if e["name"] == name)
            check(found == repetitions, f"{path.name}: {name} has the repetitions {found}, "
                  f"not {repetitions}")
    arguments = json.loads(kept[0].read_text(encoding="utf-8"))["context"]["arguments"]
    check("--benchmark_min_time=0.001" not in arguments and
          "--benchmark_enable_random_interleaving=true" in arguments,
          f"a measured pass ran as a smoke run, or in a fixed order: {arguments}")


def main():
    source = Path(sys.argv[1])
    table_script = [str(source / "scripts/bench"), "table"]
    chart_script = [str(source / "scripts/bench"), "chart"]
    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        plain, raised = results(directory, False), results(directory, True)

        printed = run(source, *table_script, str(plain), str(raised))
        check(printed.returncode == 0, f"bench table failed: {printed.stderr}")
        table = printed.stdout
        # A paired ratio is the median of the repetitions' own ratios.
        expected = statistics.median(p / h for p, _, h in REPETITIONS)
        cells = row(table, "pool / hand-written limit, limit 16 (per thread)")
        check(cells is not None and cells[1] == f"{expected:.2f}x",
              f"pool / hand-written at limit 16 is {cells}, not {expected:.2f}x")
        # Raised against as it is: the medians of pool_us, across the two files.
        cells = row(table, "pool, stack cache raised / as it is, limit 64 (per thread)")
        check(cells is not None and cells[1] == "0.50x", f"raised / as it is at limit 64: {cells}")
        # A queue task: a batch's time over its 256 tasks, median of 1.28, 2.56, 3.84 ms.
        cells = row(table, "pool at limit 4 / queue to 4 long-lived threads (per task)")
        check(cells is not None and cells[3].endswith("vs 10.0 us"), f"queue row: {cells}")
        check("fixture: 2 CPUs" in table, "the machine's line is missing")
        # std::async: the median of the repetitions' own ratios, 50 / 44.
        cells = row(table, "pool, no limit / std::async per job (per thread)")
        check(cells is not None and cells[1] == f"{50 / 44:.2f}x" and
              cells[3] == "50.0 us vs 44.0 us, paired", f"std::async row: {cells}")
        # Jobs: the median of the ratios with their quartiles, and each side's median time.
        cells = row(table, "kel / asio, warm, a burst of 20,000, 4 thread(s) (per job)")
        check(cells == ["kel / asio, warm, a burst of 20,000, 4 thread(s) (per job)", "1.20x",
                        "1.10 - 1.50x", "0.750 us vs 0.625 us, paired"], f"jobs row: {cells}")
        cells = row(table, "kel's pool, warm, a burst of 20,000, 1 thread(s), per job")
        check(cells is not None and cells[1:3] == ["0.600 us", "0.550 - 0.750 us"],
              f"kel's time per job: {cells}")

        # --into writes between the markers only, and again to the same result.
        document = directory / "doc.md"
        document.write_text("before\n<!-- bench-table: begin -->\nSTALE TABLE\n"
                            "<!-- bench-table: end -->\nafter\n", encoding="utf-8")
        first = run(source, *table_script, "--into", str(document), str(plain), str(raised))
        written = document.read_text(encoding="utf-8")
        second = run(source, *table_script, "--into", str(document), str(plain), str(raised))
        check(first.returncode == 0 and second.returncode == 0, "--into failed")
        check(written == document.read_text(encoding="utf-8"), "--into is not repeatable")
        check(written.startswith("before\n<!-- bench-table: begin -->\n") and
              written.endswith("<!-- bench-table: end -->\nafter\n") and "STALE" not in written,
              f"--into wrote outside its markers or kept the old table:\n{written}")
        check(table in written, "--into wrote another table than the one printed")
        unmarked = directory / "unmarked.md"
        unmarked.write_text("no markers\n", encoding="utf-8")
        refused = run(source, *table_script, "--into", str(unmarked), str(plain))
        check(refused.returncode != 0 and unmarked.read_text(encoding="utf-8") == "no markers\n",
              "--into a document without markers did not fail, or changed it")

        # --smoke counts and fails on an error, and prints no figures.
        smoke = run(source, *table_script, "--smoke", str(plain), str(raised))
        check(smoke.returncode == 0, f"--smoke failed: {smoke.stdout}")
        check("12 benchmark(s) ran, 0 failed" in smoke.stdout,
              f"--smoke counted wrong:\n{smoke.stdout}")
        check(not re.search(r"\d+\.\d+ ?(us|ms|ns|x)\b", smoke.stdout),
              f"--smoke printed figures:\n{smoke.stdout}")
        broken = json.loads(plain.read_text(encoding="utf-8"))
        broken["benchmarks"][0]["error_occurred"] = True
        broken_path = directory / "broken.json"
        broken_path.write_text(json.dumps(broken), encoding="utf-8")
        smoke = run(source, *table_script, "--smoke", str(broken_path))
        check(smoke.returncode != 0 and
              "failed: BM_PoolFloorWindow/limit:1/manual_time" in smoke.stdout,
              f"--smoke let a failed benchmark pass:\n{smoke.stdout}")

        # The chart: the series that have results, every point inside the plot; std::async
        # is one point, at "no limit".
        drawn = run(source, *chart_script, str(plain), str(raised))
        check(drawn.returncode == 0, f"bench chart failed: {drawn.stderr}")
        svg = ElementTree.fromstring(drawn.stdout)
        namespace = "{http://www.w3.org/2000/svg}"
        lines = svg.findall(f"{namespace}polyline")
        counts = sorted(len(line.get("points").split()) for line in lines)
        check(counts == [1, 2, 3, 3, 4, 4, 5, 5, 5],
              f"series point counts {counts}, not [1, 2, 3, 3, 4, 4, 5, 5, 5]")
        frame = svg.find(f"{namespace}rect[@fill='none']")
        left, top = float(frame.get("x")), float(frame.get("y"))
        right, bottom = left + float(frame.get("width")), top + float(frame.get("height"))
        for circle in svg.findall(f"{namespace}circle"):
            x, y = float(circle.get("cx")), float(circle.get("cy"))
            check(left <= x <= right and top <= y <= bottom, f"a point outside the plot: {x}, {y}")
        titles = [circle.find(f"{namespace}title").text
                  for circle in svg.findall(f"{namespace}circle")]
        # Between 10 and 100 the figures carry one decimal.
        check(f"pool: {statistics.median(p for p, _, _ in REPETITIONS):.1f} us" in titles,
              f"the pool's point at limit 1 is not its median: {titles[:5]}")
        empty = directory / "empty.json"
        empty.write_text(json.dumps({"context": {}, "benchmarks": []}), encoding="utf-8")
        check(run(source, *chart_script, str(empty)).returncode != 0,
              "bench chart drew a chart without results")

        check_smoke_and_docs(source, directory, plain, raised)

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
