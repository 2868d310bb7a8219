#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of the gdb extension (kel_gdb.py) on real processes.

DemoCoreTest       a core image of kel-demo: the pool in main's frame, kel-pools, kel-threads
                   and the answer key (-json).
DemoLiveTest       the same for kel-demo run under gdb and stopped at its abort.
DemoReadersTest    the answer key of kel-demo's image (written both ways) against lldb and
                   eu-stack: the same LWPs, signal and thread that received it, and frames by
                   the rule stated at that comparison; keys made wrong on purpose fail it.
FixtureCoreTest    a core image of kel_gdb_fixture: exceptions, a thread object, three pools.
FixtureLiveTest    the same fixture run under gdb and stopped at its abort.
FixtureAttachTest  the same fixture waiting where it would abort, with gdb attached (gdb -p).
FuzzImagesTest     byte flips over the data pages of an image of kel-demo, read in one gdb
                   session: no claim beyond the intact key but where the key says so.
PlacesCoreTest     a core image of kel_places_fixture: five pools that no frame holds as
                   pools, found by the search of memory and named by what holds them.
DamagedImagesTest  damaged images made from one image of kel-demo, through core-image key.
KeyStatusTest      core-image's statuses for a program without kel and an incomplete demo key.
LoadingTest        the extension sourced by a script of another directory.

Each image or run is read in several ways ("modes"): with gdb's libstdc++ printers loaded and
without them (the model reads the containers from their fields either way, and the printers
must change nothing of what it shows), and, for the demo, with the extension loaded by gdb's auto-load from the program itself. Every test
fails when gdb read no image or the extension printed nothing.

usage: gdb_extension_test.py --gdb GDB --lldb LLDB --eu-stack EU_STACK --extension kel_gdb.py
           --core-image SCRIPT --demo KEL_DEMO --demo-source main.cpp
           --fixture KEL_GDB_FIXTURE --places-fixture KEL_PLACES_FIXTURE
           --second-build KEL_DEMO_SECOND_BUILD --without-build-id KEL_DEMO_WITHOUT_BUILD_ID --work-dir DIR [unittest args...]
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

# The reader's package and the helpers both readers' tests share (tools/reader/Tests), on
# PYTHONPATH.
import damaged_images
import fuzz_images
import places_fixture
from kel_reader.model import function_name
from waiting_fixture import waiting_fixture

ARGS = None

# Selects the innermost frame named main of whichever thread has one.
SELECT_MAIN = """\
python
for thread in gdb.selected_inferior().threads():
    thread.switch()
    frame = gdb.newest_frame()
    while frame is not None and frame.name() != "main":
        frame = frame.older()
    if frame is not None:
        frame.select()
        break
end
"""

MARKER = "@@kel-section "


class Mode:
    """How gdb is started: which printers are loaded and how the extension arrives."""

    def __init__(self, name, library_printers, auto_load):
        self.name = name
        self.library_printers = library_printers
        self.auto_load = auto_load

    def options(self):
        options = []
        if not self.library_printers:
            options += ["-iex", "set auto-load python-scripts off"]
        if self.auto_load:
            # The program names the extension in its .debug_gdb_scripts section; gdb runs
            # it only from a directory on the safe path.
            options += ["-iex", "add-auto-load-safe-path " + os.path.dirname(ARGS.demo)]
        else:
            options += ["-x", ARGS.extension]
        return options


LIBRARY_PRINTERS = Mode("libstdc++ printers", library_printers=True, auto_load=False)
FIELD_READERS = Mode("field readers", library_printers=False, auto_load=False)
AUTO_LOAD = Mode("auto-load", library_printers=True, auto_load=True)


def run_gdb(program, mode, sections, core=None, program_args=(), pid=None):
    """Runs gdb in batch mode on core, attached to the process pid, or running program to its
    first stop, and returns {section name: output} for the (name, commands) pairs in
    sections, plus "start"."""
    command = [ARGS.gdb, "-nx", "-batch", "-iex", "set pagination off",
               "-iex", "set width unlimited"] + mode.options()
    script = os.path.join(ARGS.work_dir, "select-main-%d.gdb" % os.getpid())
    with open(script, "w") as out:
        out.write(SELECT_MAIN)
    commands = [] if core or pid else ["run"]
    commands.append("info pretty-printer")
    for name, section_commands in sections:
        commands.append("echo \\n%s%s\\n" % (MARKER, name))
        commands += [c.replace("@select-main", "source " + script) for c in section_commands]
    for c in commands:
        command += ["-ex", c]
    if core:
        command += [program, core]
    elif pid:
        command += ["-p", str(pid)]
    else:
        command += ["--args", program] + list(program_args)
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
    output = result.stdout
    parts = output.split("\n" + MARKER)
    found = {"start": parts[0]}
    for part in parts[1:]:
        name, _, body = part.partition("\n")
        found[name] = body
    return found


def write_core(name, program, *args, options=(), environment=None):
    """Writes a core image of program into a fresh directory; returns (dir, image path)."""
    out_dir = os.path.join(ARGS.work_dir, name)
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    result = subprocess.run([ARGS.core_image, "write"] + list(options) + [out_dir, program] +
                            list(args), env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=180)
    if result.returncode != 0:
        raise AssertionError("no core image of %s: %s" % (program, result.stderr))
    core = result.stdout.strip().splitlines()[-1]
    if not os.path.isfile(core):
        raise AssertionError("core-image write named %r, which is not there" % core)
    return out_dir, core


def pretty_fields(text):
    """name -> value of the top-level lines of a value printed with `set print pretty on`."""
    fields = {}
    for line in text.splitlines():
        match = re.match(r"^  (\S[^=]*?) = (.*?),?$", line)
        if match:
            fields[match.group(1)] = match.group(2)
    return fields


THREAD_ENTRY = re.compile(
    r"^(?P<type>\S+) \{id = (?P<id>\d+), stop = (?P<stop>\w+), started = (?P<started>\w+), "
    r"joined = (?P<joined>\w+)\}$")


def pool_entries(fields, collection):
    """The thread entries of one collection of a printed pool, in printed order."""
    entries = []
    index = 0
    while "%s[%d]" % (collection, index) in fields:
        match = THREAD_ENTRY.match(fields["%s[%d]" % (collection, index)])
        if match is None:
            raise AssertionError("unreadable entry %s[%d]: %r" % (
                collection, index, fields["%s[%d]" % (collection, index)]))
        entries.append(match.groupdict())
        index += 1
    return entries


def printed_value(text):
    """What follows "$N = " in a section, up to the end of the section."""
    match = re.search(r"^\$\d+ = (.*)", text, re.S | re.M)
    if match is None:
        raise AssertionError("nothing was printed: %r" % text)
    return match.group(1).rstrip("\n")


def source_line(path, text):
    """The number of the one line of path that holds text."""
    with open(path, encoding="utf-8") as source:
        found = [number for number, line in enumerate(source, 1) if text in line]
    if len(found) != 1:
        raise AssertionError("%r is on lines %s of %s, not on one" % (text, found, path))
    return found[0]


def kel_threads_rows(test, text):
    """The rows of a kel-threads table: (number, LWP, id, type, location, function)."""
    lines = text.strip("\n").splitlines()
    test.assertRegex(lines[0], r"^#\s+LWP\s+id\s+type\s+location\s+function$",
                     "kel-threads printed no table")
    rows = []
    for line in lines[1:]:
        if line.startswith("warning: "):
            continue  # gdb's own notes on the image, written as it switches threads
        match = re.match(r"^(\d+)\s+(\d+)\s+(\S+)\s+(\S.*?)\s{2,}(\S+)\s{2,}(\S.*)$", line)
        test.assertIsNotNone(match, "unreadable kel-threads line %r" % line)
        rows.append(match.groups())
    return rows


POOL_HEADER = re.compile(r"^pool (?P<name>\"[^\"]*\"): (?P<where>.*), variable (?P<variable>\S+) "
                         r"\((?P<how>[^)]*)\)$")
POOL_COUNTS = re.compile(r"^  limit (?P<limit>\S+); running (?P<running>\d+), pending "
                         r"(?P<pending>\d+), finished (?P<finished>\d+); finished total "
                         r"(?P<total>\d+)$")
POOL_THREAD = re.compile(r"^  (?P<collection>running|pending|finished)\s+id (?P<id>\d+)\s+"
                         r"(?P<type>\S+)\s+(?P<runs>LWP \d+|not started|starting|ended)$")
POOL_WORKER = re.compile(r"^  worker    (?P<runs>LWP \d+|no thread|LWP not known)\s+"
                         r"(?P<does>runs id \d+|idle|ending|ended|between jobs)$")


def key_of(test, text):
    """The answer key a section printed (gdb's own notes on the image and on detaching left
    out)."""
    lines = [line for line in text.splitlines() if not line.startswith(("warning: ", "[Inferior "))]
    try:
        return json.loads("\n".join(lines))
    except ValueError as error:
        test.fail("the key is no JSON (%s):\n%s" % (error, text))


def kel_pools(test, text):
    """The pools kel-pools printed, in order: dicts with the header's fields, "also" (the
    further places as (where, variable, how)), the counts, "threads" and "workers"."""
    pools = []
    for line in text.strip("\n").splitlines():
        if line.startswith("warning: "):
            continue
        header = POOL_HEADER.match(line)
        if header:
            pools.append(dict(header.groupdict(), also=[], threads=[], workers=[]))
            continue
        if line.startswith("thread object at "):
            continue  # after the pools: one outside any pool (the key's "objects")
        test.assertTrue(pools, "kel-pools printed %r before any pool" % line)
        also = re.match(r"^  also (.*), variable (\S+) \(([^)]*)\)$", line)
        counts = POOL_COUNTS.match(line)
        thread = POOL_THREAD.match(line)
        worker = POOL_WORKER.match(line)
        if worker:
            pools[-1]["workers"].append(worker.groupdict())
        elif also:
            pools[-1]["also"].append(also.groups())
        elif counts:
            pools[-1].update(counts.groupdict())
        elif thread:
            pools[-1]["threads"].append(thread.groupdict())
        else:
            test.fail("unreadable kel-pools line %r" % line)
    return pools


class ImageTestCase(unittest.TestCase):
    MODES = ()
    runs = {}

    def check_read_image(self, run, program):
        """gdb opened the image of program and loaded the extension."""
        start = run["start"]
        self.assertIn(os.path.basename(program), start)
        self.assertRegex(start, r"(Core was generated by|received signal SIGABRT)")
        self.assertRegex(start, r"(?m)^  kel$", "the kel printers are not registered")

    def each_mode(self):
        """(mode, run) for every mode; the caller wraps each in a subTest."""
        return [(mode, self.runs[mode.name]) for mode in self.MODES]

    def check_mode(self, mode, run):
        """Skips a mode that needs gdb's libstdc++ printers where they are not installed, and
        makes sure the field-reader mode really ran without them."""
        printers = run["start"]
        if mode.library_printers and "libstdc++" not in printers:
            self.skipTest("gdb's libstdc++ printers are not installed")
        if not mode.library_printers:
            self.assertNotIn("libstdc++", printers)


class DemoTest(ImageTestCase):
    """kel-demo at its abort: ten workers of "MainWorkerPool" running, one of them aborting."""

    MODES = (LIBRARY_PRINTERS, FIELD_READERS, AUTO_LOAD)
    SECTIONS = [
        ("threads", ["info threads"]),
        ("kel-threads", ["kel-threads"]),
        ("kel-pools", ["kel-pools"]),
        ("key", ["kel-pools -json"]),
        # gdb's way with options: a unique prefix will do.
        ("key-of-threads", ["kel-threads -j"]),
        ("unknown-option", ["kel-pools -x"]),
        # `this` is a kel::thread::BoostThread* there; the printer shows the whole object.
        ("aborting", ["frame function kel::thread::BoostThread::main",
                      "set print pretty on", "print *this"]),
        ("pool", ["@select-main", "set print pretty on", "print workerPool"]),
        # Last: they change the selected thread.
        ("kel-frame", ["kel-frame main", "set print pretty on", "print workerPool"]),
        ("kel-frame-unknown", ["kel-frame TolvikThread::noSuchFunction"]),
    ]

    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("run DemoCoreTest or DemoLiveTest")

    def kel_threads(self, run):
        """The rows of kel-threads: (number, LWP, id, type, location, function)."""
        return kel_threads_rows(self, run["kel-threads"])

    def demo_lines(self):
        """The lines of app/main.cpp where the demo's threads are at the abort, read from the
        source: the workers' pause, the abort() and main()'s join()."""
        return {"pause": source_line(ARGS.demo_source, "BoostThread::sleep("),
                "abort": source_line(ARGS.demo_source, "std::abort()"),
                "join": source_line(ARGS.demo_source, "workerPool.join()")}

    def test_pool_in_main_frame_shows_ten_running_workers(self):
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                self.check_read_image(run, ARGS.demo)
                text = run["pool"]
                self.assertIn('= kel::thread::BoostThreadPool "MainWorkerPool" = {', text)
                fields = pretty_fields(text)
                self.assertEqual(fields.get("identifier"), '"MainWorkerPool"')
                self.assertEqual(fields.get("limit"), "10")
                self.assertEqual(fields.get("pending"), "0 threads")
                self.assertEqual(fields.get("finished"), "0 threads")
                self.assertEqual(fields.get("running"), "10 threads")
                self.assertEqual(fields.get("finished total"), "0")
                # join() has begun in main, so the pool refuses further adds.
                self.assertEqual(fields.get("shutdown"), "true")
                running = pool_entries(fields, "running")
                self.assertEqual(sorted(int(entry["id"]) for entry in running), list(range(10)))
                for entry in running:
                    self.assertEqual((entry["type"], entry["stop"], entry["started"],
                                      entry["joined"]), ("TolvikThread", "false", "true", "false"))
                self.assertEqual(pool_entries(fields, "pending"), [])
                self.assertEqual(pool_entries(fields, "finished"), [])

    def test_kel_threads_lists_every_thread_with_its_object_and_frame(self):
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                self.check_read_image(run, ARGS.demo)
                gdb_threads = dict(re.findall(
                    r"(?m)^\*?\s+(\d+)\s+Thread 0x[0-9a-f]+ \(LWP (\d+)\)", run["threads"]))
                self.assertEqual(len(gdb_threads), 11, run["threads"])
                rows = self.kel_threads(run)
                self.assertEqual({row[0]: row[1] for row in rows}, gdb_threads)

                objects = [row for row in rows if row[2] != "-"]
                self.assertEqual(sorted(int(row[2]) for row in objects), list(range(10)))
                self.assertEqual({row[3] for row in objects}, {"TolvikThread"})
                aborting = [row for row in objects if row[5].endswith(", calling abort")]
                self.assertEqual(len(aborting), 1, rows)
                for row in objects:
                    self.assertTrue(row[5].startswith("TolvikThread::doCount, calling "), row)

                others = [row for row in rows if row[2] == "-"]
                self.assertEqual(len(others), 1, rows)
                self.assertEqual(others[0][3], "(not a thread object)")
                self.assertEqual(others[0][5], "main, calling kel::thread::BoostThreadPool::join")

    def test_kel_threads_places_each_thread_in_the_program_s_own_source(self):
        lines = self.demo_lines()
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                rows = self.kel_threads(run)
                locations = sorted(row[4] for row in rows)
                expected = sorted(["main.cpp:%d" % lines["pause"]] * 9 +
                                  ["main.cpp:%d" % lines["abort"], "main.cpp:%d" % lines["join"]])
                self.assertEqual(locations, expected, rows)
                by_location = {row[4]: row for row in rows}
                self.assertEqual(by_location["main.cpp:%d" % lines["abort"]][5],
                                 "TolvikThread::doCount, calling abort")
                self.assertEqual(by_location["main.cpp:%d" % lines["join"]][2], "-")
                pausing = [row for row in rows if row[4] == "main.cpp:%d" % lines["pause"]]
                self.assertEqual({row[5] for row in pausing},
                                 {"TolvikThread::doCount, calling kel::thread::BoostThread::sleep"})

    def test_kel_frame_selects_main_by_name_in_whichever_thread_runs_it(self):
        join_line = self.demo_lines()["join"]
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                text = run["kel-frame"]
                # Not kel::thread::BoostThread::main, which every worker runs.
                self.assertRegex(text, r"(?m)^#\d+\s+0x[0-9a-f]+ in main \(\) at [^\n]*main\.cpp:%d$"
                                 % join_line)
                self.assertIn('= kel::thread::BoostThreadPool "MainWorkerPool" = {', text)
                self.assertEqual(pretty_fields(text).get("running"), "10 threads")
                self.assertIn("kel-frame: no thread runs a function named "
                              "TolvikThread::noSuchFunction", run["kel-frame-unknown"])

    def test_kel_pools_lists_the_demo_s_pool_once_with_the_lwp_of_each_worker(self):
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                pools = kel_pools(self, run["kel-pools"])
                self.assertEqual(len(pools), 1, run["kel-pools"])
                pool = pools[0]
                self.assertEqual(pool["name"], '"MainWorkerPool"')
                self.assertRegex(pool["where"], r"^thread \d+ \(LWP \d+\), main$")
                self.assertEqual((pool["variable"], pool["how"]), ("workerPool", "by value"))
                # join()'s `this` on the same thread is the same pool, not a second one.
                self.assertEqual([(re.sub(r"^thread \d+ \(LWP \d+\), ", "", where), name, how)
                                  for where, name, how in pool["also"]],
                                 [("kel::thread::BoostThreadPool::join", "this",
                                   "through a pointer")])
                self.assertEqual((pool["limit"], pool["running"], pool["pending"],
                                  pool["finished"], pool["total"]), ("10", "10", "0", "0", "0"))
                lwp_of_id = {row[2]: row[1] for row in self.kel_threads(run) if row[2] != "-"}
                self.assertEqual([(t["collection"], t["id"], t["type"], t["runs"])
                                  for t in pool["threads"]],
                                 [("running", str(i), "TolvikThread", "LWP " + lwp_of_id[str(i)])
                                  for i in range(10)])

    def test_thread_object_shows_its_own_fields_after_the_base_state(self):
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                self.check_read_image(run, ARGS.demo)
                aborting = [row for row in self.kel_threads(run)
                            if row[5].endswith(", calling abort")]
                self.assertEqual(len(aborting), 1)
                text = printed_value(run["aborting"])
                self.assertTrue(text.startswith("TolvikThread = {"), text)
                names = re.findall(r"(?m)^  (\S+) = ", text)
                self.assertEqual(names, ["id", "stop", "started", "joined", "m_iterationCount"])
                fields = pretty_fields(text)
                self.assertEqual(fields["id"], aborting[0][2])
                # The demo gives thread 0 the count 10, thread 1 the count 9, and so on.
                self.assertEqual(int(fields["id"]) + int(fields["m_iterationCount"]), 10)
                self.assertEqual((fields["stop"], fields["started"], fields["joined"]),
                                 ("false", "true", "false"))


    def test_key_holds_what_the_tables_show_and_each_frame(self):
        lines = self.demo_lines()
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                key = key_of(self, run["key"])
                self.assertEqual(key_of(self, run["key-of-threads"]), key,
                                 "kel-threads -json and kel-pools -json differ")
                self.assertEqual((key["schema"], key["version"]), ("kel-answer-key", 4))
                # An intact image, or a live process, is read whole.
                self.assertEqual((key["complete"], key["problems"]), (True, []))
                self.assertIn("kel-pools: unknown argument -x; usage: kel-pools [-json]",
                              run["unknown-option"])

                # The threads: the rows of kel-threads, rebuilt from the key.
                rows = self.kel_threads(run)
                from_key = []
                for thread in key["threads"]:
                    held, located = thread["object"], thread["location"]
                    from_key.append((str(thread["number"]), str(thread["lwp"]),
                                     "-" if held is None else str(held["id"]),
                                     "(not a thread object)" if held is None else held["type"],
                                     "%s:%d" % (located["file"], located["line"]),
                                     located["function"] + ", calling " + located["calling"]))
                self.assertEqual(from_key, rows)

                main_thread = [t for t in key["threads"] if t["object"] is None]
                aborting = [t for t in key["threads"] if t["location"]["calling"] == "abort"]
                self.assertEqual((len(main_thread), len(aborting)), (1, 1), key["threads"])
                main_thread, aborting = main_thread[0], aborting[0]
                self.assertEqual(os.path.realpath(key["process"]["program"]),
                                 os.path.realpath(ARGS.demo))
                self.assertEqual(key["process"]["pid"], main_thread["lwp"])
                self.assertEqual(key["process"]["signal"], {"number": 6, "name": "SIGABRT"})
                self.assertEqual(key["process"]["signal_thread"],
                                 {"number": aborting["number"], "lwp": aborting["lwp"]})

                # Frames innermost first, each level once; the location is one of them.
                for thread in key["threads"]:
                    frames = thread["frames"]
                    self.assertEqual([frame["level"] for frame in frames],
                                     list(range(len(frames))))
                    at = frames[thread["location"]["level"]]
                    self.assertEqual((at["function"], at["line"]),
                                     (thread["location"]["function"], thread["location"]["line"]))
                    self.assertTrue(at["file"].endswith("app/main.cpp"), at)
                names = [frame["function"] for frame in aborting["frames"]]
                count = names.index("TolvikThread::doCount")
                self.assertEqual(aborting["frames"][count]["line"], lines["abort"])
                self.assertTrue({"abort", "__GI_abort"} & set(names[:count]), names)
                self.assertLess(count, names.index("kel::thread::BoostThread::main"), names)
                names = [frame["function"] for frame in main_thread["frames"]]
                self.assertLess(names.index("kel::thread::BoostThreadPool::join"),
                                names.index("main"), names)
                self.assertEqual(main_thread["frames"][names.index("main")]["line"],
                                 lines["join"])

                # The pool: what kel-pools prints, and the flags of each thread object.
                printed = kel_pools(self, run["kel-pools"])
                self.assertEqual([pool["name"] for pool in key["pools"]], ["MainWorkerPool"])
                pool, printed = key["pools"][0], printed[0]
                self.assertEqual([(place["function"], place["variable"], place["how"])
                                  for place in pool["places"]],
                                 [("main", "workerPool", "by value"),
                                  ("kel::thread::BoostThreadPool::join", "this",
                                   "through a pointer")])
                self.assertEqual({place["lwp"] for place in pool["places"]},
                                 {main_thread["lwp"]})
                self.assertEqual((str(pool["limit"]), str(pool["counts"]["running"]),
                                  str(pool["counts"]["pending"]), str(pool["counts"]["finished"]),
                                  str(pool["finished_total"]), pool["shutdown"]),
                                 (printed["limit"], printed["running"], printed["pending"],
                                  printed["finished"], printed["total"], True))
                lwp_of_id = {t["object"]["id"]: t["lwp"] for t in key["threads"] if t["object"]}
                self.assertEqual([(entry["state"], entry["id"], entry["type"], entry["lwp"],
                                   entry["stop_flag"], entry["started"], entry["joined"])
                                  for entry in pool["threads"]],
                                 [("running", i, "TolvikThread", lwp_of_id[i], False, True, False)
                                  for i in range(10)])
                self.assertEqual([entry["runs"] for entry in printed["threads"]],
                                 ["LWP %d" % lwp_of_id[i] for i in range(10)])


class DemoCoreTest(DemoTest):
    @classmethod
    def setUpClass(cls):
        _, core = write_core("demo", ARGS.demo)
        cls.runs = {mode.name: run_gdb(ARGS.demo, mode, cls.SECTIONS, core=core)
                    for mode in cls.MODES}


class DemoLiveTest(DemoTest):
    @classmethod
    def setUpClass(cls):
        cls.runs = {mode.name: run_gdb(ARGS.demo, mode, cls.SECTIONS) for mode in cls.MODES}


# The name of the fixture's pool that would forge a row, as the key keeps it (bytes that are
# not UTF-8 as lone surrogates) and as kel-pools shows it.
FORGED_NAME = "x\nrunning   id 42   FakeThread LWP 4242\x00\udcff\udcfe end"
FORGED_SHOWN = '"x\\nrunning   id 42   FakeThread LWP 4242\\x00\\xff\\xfe end"'


class FixtureTest(ImageTestCase):
    """kel_gdb_fixture's state, compared with what the libraries wrote about it."""

    MODES = (LIBRARY_PRINTERS, FIELD_READERS)
    SECTIONS = [
        ("twoRecords", ["print *twoRecords"]),
        ("listRecords", ["print *listRecords"]),
        ("noRecords", ["print *noRecords"]),
        ("idle", ["set print pretty on", "print *(FixtureThread*)idleThread"]),
        # Typed as the base class; the printer shows the dynamic type's fields.
        ("joined", ["set print pretty on", "print *joinedThread"]),
        ("busyPool", ["set print pretty on", "print *busyPool"]),
        ("emptyPool", ["set print pretty on", "print *emptyPool"]),
        ("kel-pools", ["kel-pools"]),
        ("key", ["kel-pools -json"]),
    ]
    out_dir = None
    # The signal the process stopped by, as the key tells it.
    SIGNAL = {"number": 6, "name": "SIGABRT"}

    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("run FixtureCoreTest or FixtureLiveTest")

    def expected(self, name):
        with open(os.path.join(self.out_dir, name), encoding="utf-8") as source:
            return source.read()

    def test_exception_prints_its_chain_as_its_text_form(self):
        cases = [
            ("twoRecords", "kel::IOException, 2 records"),
            ("listRecords", "kel::IllegalArgumentException, 2 records"),
            ("noRecords", "kel::IllegalStateException, 0 records"),
        ]
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                self.check_read_image(run, ARGS.fixture)
                for name, header in cases:
                    with self.subTest(exception=name):
                        text = self.expected(name + ".str")
                        printed = printed_value(run[name])
                        if text:
                            self.assertEqual(printed, header + ":\n" + text.rstrip("\n"))
                        else:
                            self.assertEqual(printed, header)

    def test_two_record_chain_reads_as_the_library_renders_it(self):
        expected = ("kel::IOException, 2 records:\n"
                    "kel::IOException [File: KELVORN/lib/Reader, Line: 120]\n"
                    "    Cannot read input\n"
                    "kel::IOException [File: KELVORN/app/Worker, Line: 57]\n"
                    "    Worker cannot continue")
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                self.assertEqual(printed_value(run["twoRecords"]), expected)

    def test_thread_object_shows_state_then_derived_fields(self):
        # std::string fields read as text only through gdb's libstdc++ printers.
        text_needs_library = {"m_name"}
        idle_id = self.expected("idle.txt").split()[0]
        joined_id, label = self.expected("joined.txt").split()
        cases = [
            # section, type, id, (stop, started, joined), own fields in order
            ("idle", "FixtureThread", idle_id, ("true", "false", "false"),
             [("m_name", '"idle"'), ("m_quick", "false")]),
            ("joined", "LabelledFixtureThread", joined_id, ("false", "true", "true"),
             [("m_name", '"labelled"'), ("m_quick", "true"), ("m_label", label)]),
        ]
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                for section, type_name, thread_id, state, own_fields in cases:
                    with self.subTest(thread=section):
                        text = printed_value(run[section])
                        self.assertTrue(text.startswith(type_name + " = {"), text)
                        names = re.findall(r"(?m)^  (\S+) = ", text)
                        self.assertEqual(names, ["id", "stop", "started", "joined"] +
                                         [name for name, _ in own_fields])
                        fields = pretty_fields(text)
                        self.assertEqual(fields["id"], thread_id)
                        self.assertEqual((fields["stop"], fields["started"], fields["joined"]),
                                         state)
                        for name, value in own_fields:
                            if mode.library_printers or name not in text_needs_library:
                                self.assertEqual(fields[name], value)

    def test_pool_shows_each_collection_in_its_order(self):
        expected = dict(line.split(" ", 1) for line in
                        self.expected("pool.txt").strip().splitlines())
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                fields = pretty_fields(run["busyPool"])
                self.assertIn('kel::thread::BoostThreadPool "FixturePool" = {', run["busyPool"])
                self.assertEqual(fields.get("limit"), "2")
                self.assertEqual(fields.get("shutdown"), "false")
                self.assertEqual(fields.get("finished total"), expected["total"])
                states = {"pending": ("false", "false", "false"),
                          "running": ("false", "true", "false"),
                          "finished": ("false", "true", "false")}
                for collection, state in states.items():
                    with self.subTest(collection=collection):
                        entries = pool_entries(fields, collection)
                        ids = [entry["id"] for entry in entries]
                        if collection == "running":
                            ids.sort(key=int)
                        self.assertEqual(ids, expected[collection].split())
                        count = len(entries)
                        self.assertEqual(fields.get(collection),
                                         "%d thread%s" % (count, "" if count == 1 else "s"))
                        for entry in entries:
                            self.assertEqual(entry["type"], "FixtureThread")
                            self.assertEqual((entry["stop"], entry["started"], entry["joined"]),
                                             state)

    def test_pool_without_limit_says_so(self):
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                fields = pretty_fields(run["emptyPool"])
                self.assertIn('kel::thread::BoostThreadPool "" = {', run["emptyPool"])
                self.assertEqual(fields.get("identifier"), '""')
                self.assertEqual(fields.get("limit"), "no limit")
                for collection in ("pending", "running", "finished"):
                    self.assertEqual(fields.get(collection), "0 threads")


    def test_kel_pools_lists_each_pool_once_with_every_place_that_holds_it(self):
        expected = dict(line.split(" ", 1) for line in
                        self.expected("pool.txt").strip().splitlines())
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                pools = {pool["name"]: pool for pool in kel_pools(self, run["kel-pools"])}
                self.assertEqual(sorted(pools), ['""', '"FixturePool"', '"IdlePool"', '"JobPool"',
                                                 '"StaticPool"', FORGED_SHOWN],
                                 run["kel-pools"])

                busy = pools['"FixturePool"']
                self.assertRegex(busy["where"], r"^thread \d+ \(LWP \d+\), main$")
                self.assertEqual((busy["variable"], busy["how"]), ("pool", "by value"))
                also = sorted((re.sub(r"^thread \d+ \(LWP \d+\), ", "", where), name, how)
                              for where, name, how in busy["also"])
                self.assertEqual(also, [("(anonymous namespace)::abortHolding", "p_heldPool",
                                         "by reference"),
                                        ("static storage", "busyPool", "through a pointer")])
                self.assertEqual((busy["limit"], busy["running"], busy["pending"],
                                  busy["finished"], busy["total"]),
                                 ("2", "2", "1", "1", expected["total"]))
                threads = busy["threads"]
                for collection, runs in (("running", r"^LWP \d+$"), ("pending", "^not started$"),
                                         ("finished", "^ended$")):
                    with self.subTest(collection=collection):
                        held = [t for t in threads if t["collection"] == collection]
                        self.assertEqual([t["id"] for t in held], expected[collection].split())
                        for thread in held:
                            self.assertEqual(thread["type"], "FixtureThread")
                            self.assertRegex(thread["runs"], runs)

                unlimited = pools['""']
                self.assertEqual((unlimited["variable"], unlimited["how"]), ("unlimited", "by value"))
                self.assertEqual(unlimited["limit"], "none")
                self.assertEqual(unlimited["threads"], [])

                static = pools['"StaticPool"']
                self.assertEqual((static["where"], static["variable"], static["how"], static["also"]),
                                 ("static storage", "staticPool", "by value", []))
                self.assertEqual((static["limit"], static["running"]), ("3", "0"))


    def test_key_holds_each_pool_as_kel_pools_shows_it(self):
        expected = dict(line.split(" ", 1) for line in
                        self.expected("pool.txt").strip().splitlines())
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                key = key_of(self, run["key"])
                self.assertEqual((key["complete"], key["problems"]), (True, []))
                process = key["process"]
                self.assertEqual(os.path.realpath(process["program"]),
                                 os.path.realpath(ARGS.fixture))
                self.assertEqual(process["signal"], self.SIGNAL)
                # The fixture stops in its main thread, whose LWP is the process id.
                main_thread = [{"number": t["number"], "lwp": t["lwp"]} for t in key["threads"]
                               if t["lwp"] == process["pid"]]
                self.assertEqual(len(main_thread), 1, key["threads"])
                self.assertEqual(process["signal_thread"],
                                 main_thread[0] if self.SIGNAL else None)

                pools = {pool["name"]: pool for pool in key["pools"]}
                self.assertEqual(sorted(pools), ["", "FixturePool", "IdlePool", "JobPool",
                                                 "StaticPool", FORGED_NAME])
                busy = pools["FixturePool"]
                self.assertEqual([(place["storage"], place["function"], place["variable"],
                                   place["how"]) for place in busy["places"]],
                                 [("frame", "main", "pool", "by value"),
                                  ("frame", "(anonymous namespace)::abortHolding", "p_heldPool",
                                   "by reference"),
                                  ("static", None, "busyPool", "through a pointer")])
                self.assertEqual((busy["limit"], busy["counts"], str(busy["finished_total"])),
                                 (2, {"running": 2, "pending": 1, "finished": 1},
                                  expected["total"]))
                lwps = {t["lwp"] for t in key["threads"]}
                for state in ("running", "pending", "finished"):
                    with self.subTest(state=state):
                        held = [entry for entry in busy["threads"] if entry["state"] == state]
                        self.assertEqual([str(entry["id"]) for entry in held],
                                         expected[state].split())
                        for entry in held:
                            self.assertEqual(entry["type"], "FixtureThread")
                            if state == "running":
                                self.assertIn(entry["lwp"], lwps)
                            else:
                                self.assertIsNone(entry["lwp"])
                self.assertEqual((pools[""]["limit"], pools[""]["threads"]), (0, []))
                self.assertEqual([(place["storage"], place["thread"], place["variable"],
                                   place["how"]) for place in pools["StaticPool"]["places"]],
                                 [("static", None, "staticPool", "by value")])

    def test_thread_objects_outside_any_pool_are_found_in_memory(self):
        idle = self.expected("idle.txt").strip()
        joined = self.expected("joined.txt").split()[0]
        expected = [(int(idle), "FixtureThread", False, False),
                    (int(joined), "LabelledFixtureThread", True, True)]
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                key = key_of(self, run["key"])
                objects = sorted((entry["id"], entry["type"], entry["started"], entry["joined"])
                                 for entry in key["objects"])
                self.assertEqual(objects, expected)
                for entry in key["objects"]:
                    self.assertIn("thread object at %s, in no pool: id %d %s, %s" % (
                        entry["address"], entry["id"], entry["type"],
                        "joined" if entry["joined"] else "not started"), run["kel-pools"])

    def test_jobs_given_as_lambdas_read_with_their_id_state_and_callable(self):
        expected = dict(line.split(" ", 1) for line in
                        self.expected("jobs.txt").strip().splitlines())
        # The names of the two closures of main: GCC's main::{lambda()#1}, Clang's main::$_0.
        job_type = re.compile(
            r"^kel::thread::detail::TaskThread<(main::(?:\{lambda\(\)#\d+\}|\$_\d+))>$")
        for mode, run in self.each_mode():
            with self.subTest(mode=mode.name):
                self.check_mode(mode, run)
                key = key_of(self, run["key"])
                self.assertEqual((key["complete"], key["problems"]), (True, []))
                (jobs,) = [pool for pool in key["pools"] if pool["name"] == "JobPool"]
                self.assertEqual((jobs["limit"], jobs["counts"]),
                                 (1, {"running": 1, "pending": 1, "finished": 0}))
                entries = {entry["state"]: entry for entry in jobs["threads"]}
                runner = [thread for thread in key["threads"] if thread["object"] and
                          thread["object"]["id"] == int(expected["running"])]
                self.assertEqual(len(runner), 1, key["threads"])
                for state in ("running", "pending"):
                    entry = entries[state]
                    self.assertEqual(str(entry["id"]), expected[state].strip())
                    match = job_type.match(entry["type"])
                    self.assertIsNotNone(match, entry)
                    self.assertEqual(entry["callable"], match.group(1))
                    self.assertNotIn("error", entry)
                self.assertNotEqual(entries["running"]["type"], entries["pending"]["type"])
                self.assertEqual(entries["running"]["lwp"], runner[0]["lwp"])
                self.assertEqual(runner[0]["object"]["callable"], entries["running"]["callable"])
                self.assertIsNone(entries["pending"]["lwp"])
                # The running job's thread is the pool's one worker, and the idle pool's one
                # worker runs nothing.
                self.assertEqual(runner[0]["worker"], {"pool": jobs["address"],
                                                       "state": "running"})
                self.assertEqual([(worker["lwp"], worker["state"], worker["job"])
                                  for worker in jobs["workers"]],
                                 [(runner[0]["lwp"], "running", int(expected["running"]))])
                (idle,) = [pool for pool in key["pools"] if pool["name"] == "IdlePool"]
                self.assertEqual((idle["counts"], idle["finished_total"], idle["threads"]),
                                 ({"running": 0, "pending": 0, "finished": 0}, 1, []))
                (waiting,) = idle["workers"]
                self.assertEqual((waiting["state"], waiting["job"]), ("idle", None))
                (idler,) = [thread for thread in key["threads"]
                            if thread["lwp"] == waiting["lwp"]]
                self.assertEqual((idler["object"], idler["worker"]),
                                 (None, {"pool": idle["address"], "state": "idle"}))
                # Plain thread objects name no callable.
                busy = next(pool for pool in key["pools"] if pool["name"] == "FixturePool")
                # Pools that ran no job have no workers to tell of.
                self.assertNotIn("workers", busy)
                self.assertTrue(all("callable" not in entry for entry in busy["threads"]))
                printed = {pool["name"]: pool for pool in kel_pools(self, run["kel-pools"])}
                self.assertEqual(printed['"JobPool"']["workers"],
                                 [{"runs": "LWP %d" % runner[0]["lwp"],
                                   "does": "runs id " + expected["running"]}])
                self.assertEqual(printed['"IdlePool"']["workers"],
                                 [{"runs": "LWP %d" % waiting["lwp"], "does": "idle"}])
                self.assertEqual([(t["collection"], t["id"], t["type"], t["runs"])
                                  for t in printed['"JobPool"']["threads"]],
                                 [("running", expected["running"], entries["running"]["type"],
                                   "LWP %d" % runner[0]["lwp"]),
                                  ("pending", expected["pending"], entries["pending"]["type"],
                                   "not started")])


class FixtureCoreTest(FixtureTest):
    @classmethod
    def setUpClass(cls):
        cls.out_dir = os.path.join(ARGS.work_dir, "fixture-core")
        shutil.rmtree(cls.out_dir, ignore_errors=True)
        os.makedirs(cls.out_dir)
        _, core = write_core("fixture-core-image", ARGS.fixture, cls.out_dir)
        cls.runs = {mode.name: run_gdb(ARGS.fixture, mode, cls.SECTIONS, core=core)
                    for mode in cls.MODES}


class FixtureLiveTest(FixtureTest):
    @classmethod
    def setUpClass(cls):
        cls.out_dir = os.path.join(ARGS.work_dir, "fixture-live")
        shutil.rmtree(cls.out_dir, ignore_errors=True)
        os.makedirs(cls.out_dir)
        cls.runs = {mode.name: run_gdb(ARGS.fixture, mode, cls.SECTIONS,
                                       program_args=[cls.out_dir])
                    for mode in cls.MODES}


class FixtureAttachTest(FixtureTest):
    """The fixture waiting where it would abort, read by gdb attached to it: no signal."""

    SIGNAL = None

    @classmethod
    def setUpClass(cls):
        cls.out_dir = os.path.join(ARGS.work_dir, "fixture-attach")
        with waiting_fixture(ARGS.fixture, cls.out_dir) as fixture:
            cls.runs = {mode.name: run_gdb(ARGS.fixture, mode, cls.SECTIONS, pid=fixture.pid)
                        for mode in cls.MODES}

    def check_read_image(self, run, program):
        start = run["start"]
        self.assertRegex(start, r"\[New LWP \d+\]")
        self.assertNotIn("Core was generated by", start)
        self.assertRegex(start, r"(?m)^  kel$", "the kel printers are not registered")


# --- The key against lldb and eu-stack ---------------------------------------------------
#
# How the three readers name one frame differs, so each reading is first brought to one form:
# - a name is the function alone: normalized() drops the parameter list (types, as the
#   readers print it), the qualifiers after it ("const", "&"), and a return type before it
#   ("void", "decltype(auto)"); "operator()" and template arguments stay as they are.
# - lldb is read through a frame format of its own: the function without arguments for a
#   frame of its own code address, and for an inlined frame the inlined function's name with
#   types (what follows " [inlined] " in ${function.mangled-name}). lldb names some inlined
#   frames (a lambda's body, a function inlined into a caller's frame) by the function that
#   holds the code instead, with no " [inlined] "; such a frame is one of several in a row
#   that lldb gives the same holder, all but the last of them, and lldb does not name it.
#   Where lldb shows the frames inlined into a function but not that function's own frame
#   (GCC's worker at its abort: "TolvikThread::run [inlined] TolvikThread::doCount", then
#   the caller), the holder it names there stands for that frame.
# - eu-stack names a frame inlined by GCC by its own name without the enclosing namespaces
#   and classes ("kindsOnly<...>" for gdb's "kel::thread::kindsOnly<...>"): a reader's name
#   stands for the key's name that it ends, after "::", when only one of the key's does.
# Then, for each thread, with the frames that have no name (of either side) left out:
# - the functions that both name, taken in each side's order with repeats in a row once,
#   are the same list;
# - each frame of the program's own code that the key gives a code address of its own (not
#   inlined) is named by the reader too. The frames of other libraries (the C library) are
#   only compared as far as both name them: their names and even their number depend on
#   the machine's debug packages and on each reader's unwinder.
# Not seen by these checks: a frame that the reader names and the key leaves out. The readers
# show frames that gdb's reading does not hold (those outward of main, lldb's tail-call
# frames, eu-stack's of the C library's start), so such a check would first have to tell the
# frames that gdb leaves out by design from those the key misses.


def normalized(name):
    """A frame's function with the parameter list, the qualifiers after it and a return type
    taken off, as the model names lldb's frames: "void f<int>(int) const" is "f<int>"."""
    return function_name(name)


def one_held(frames):
    """lldb's frames [(name, holder)] of one thread as the names of the frames it names: a
    frame not inlined (name == holder) that is followed by a frame with the same holder is
    an inlined one named by its holder (None), and the holder named after " [inlined] "
    stands for its own frame where lldb shows none after the frames inlined into it."""
    names = []
    for index, (name, holder) in enumerate(frames):
        later = frames[index + 1][1] if index + 1 < len(frames) else None
        names.append(None if name == holder and later == holder else name)
        if name != holder and holder is not None and later != holder:
            names.append(holder)
    return names


LLDB_FRAME = "@@frame|${frame.pc}|{${function.name-without-args}}|{${function.mangled-name}}\\n"


def lldb_reading(core, program):
    """{"threads": {lwp: [function or None, ...]}, "order": [lwp, ...],
    "signals": {lwp: name}}."""
    output = subprocess.run([ARGS.lldb, "--batch", "--no-lldbinit", "--no-use-colors",
                             "-o", "thread list",
                             "-o", 'settings set frame-format "%s"' % LLDB_FRAME,
                             "-o", "thread backtrace all", "--core", core, program],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, universal_newlines=True,
                            timeout=120).stdout
    listed = re.findall(r"(?m)^\*?\s*thread #(\d+): tid = (\d+),.*stop reason = (.*)$", output)
    lwp_of = {index: int(tid) for index, tid, _ in listed}
    reading = {"order": [int(tid) for _, tid, _ in listed], "threads": {},
               "signals": {int(tid): reason.split()[-1] for _, tid, reason in listed
                           if reason.startswith("signal ") and reason != "signal 0"}}
    frames = {}
    current = None
    for line in output.splitlines():
        started = re.match(r"^\*?\s*thread #(\d+), ", line)
        frame = re.match(r"^\s*\*?\s*@@frame\|0x[0-9a-f]+\|(.*?)\|(.*)$", line)
        if started:
            current = frames.setdefault(lwp_of[started.group(1)], [])
        elif frame and current is not None:
            holder, mangled = frame.groups()
            holder = None if not holder or holder.startswith("___lldb_unnamed_symbol") \
                else normalized(holder)
            inlined = mangled.split(" [inlined] ", 1)
            current.append((normalized(inlined[1]) if len(inlined) == 2 else holder, holder))
    reading["threads"] = {lwp: one_held(listed_frames) for lwp, listed_frames in frames.items()}
    return reading


def eu_stack_reading(core, program):
    output = subprocess.run([ARGS.eu_stack, "-i", "-e", program, "--core=" + core],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, universal_newlines=True,
                            timeout=120).stdout
    reading = {"order": [], "threads": {}, "signals": None}
    for line in output.splitlines():
        started = re.match(r"^TID (\d+):$", line)
        frame = re.match(r"^#\d+\s+0x[0-9a-f]+(?:\s+(\S.*))?$", line)
        if started:
            reading["order"].append(int(started.group(1)))
            current = reading["threads"].setdefault(int(started.group(1)), [])
        elif frame and reading["order"]:
            current.append(normalized(frame.group(1)) if frame.group(1) else None)
    return reading


def in_a_row_once(names):
    return [name for index, name in enumerate(names) if index == 0 or names[index - 1] != name]


def differences(key, reading, program):
    """What the reading says otherwise than the key, as lines that show the difference; an
    empty list when they agree by the rules above."""
    found = []
    truth = {thread["lwp"]: thread for thread in key["threads"]}
    if sorted(reading["threads"]) != sorted(truth):
        return ["the LWPs differ: key %s, reader %s" % (sorted(truth), sorted(reading["threads"]))]
    signalled = key["process"]["signal_thread"]["lwp"]
    if reading["order"][:1] != [signalled]:
        found.append("the thread that received the signal differs: key LWP %d, reader LWP %s"
                     % (signalled, reading["order"][:1]))
    if reading["signals"] is not None and \
            reading["signals"].get(signalled) != key["process"]["signal"]["name"]:
        found.append("the signal differs: key %s, reader %s" % (key["process"]["signal"]["name"],
                                                               reading["signals"]))
    for lwp, thread in sorted(truth.items()):
        named = [frame for frame in thread["frames"] if frame["function"]]
        ours_all = [normalized(frame["function"]) for frame in named]
        theirs_all = [name for name in reading["threads"][lwp] if name]

        def as_key(name):
            if name in ours_all:
                return name
            ends = {ours for ours in ours_all if ours.endswith("::" + name)}
            return ends.pop() if len(ends) == 1 else None
        theirs = [as_key(name) for name in theirs_all if as_key(name)]
        ours = [name for name in ours_all if name in theirs]
        if in_a_row_once(ours) != in_a_row_once(theirs):
            found.append("LWP %d: the frames both name differ in order:\n  key:    %s\n"
                         "  reader: %s\n  (all of the key: %s)\n  (all of the reader: %s)"
                         % (lwp, in_a_row_once(ours), in_a_row_once(theirs), ours_all,
                            theirs_all))
        for frame, name in zip(named, ours_all):
            if frame["library"] == program and not frame["inlined"] and name not in theirs:
                found.append("LWP %d: the reader does not name the key's frame #%d, %s, of "
                             "%s's own code (it names %s)" % (lwp, frame["level"], name,
                                                               program, theirs_all))
    return found


class DemoReadersTest(unittest.TestCase):
    """The key of kel-demo's image, written as the core pattern says and through gdb, against
    what lldb and eu-stack read from the same image, by the rules above. Both readers list
    first the thread that received the signal; lldb also names the signal."""

    READERS = (("lldb", lldb_reading), ("eu-stack", eu_stack_reading))
    WAYS = (("as the core pattern says", ""), ("through gdb", "gdb"))

    @classmethod
    def setUpClass(cls):
        cls.images, cls.readings = {}, {}
        for way, method in cls.WAYS:
            _, core = write_core("demo-key-" + (method or "kernel"), ARGS.demo,
                                 options=["--key"],
                                 environment=dict(os.environ, KEL_CORE_METHOD=method))
            with open(core + ".json", encoding="utf-8") as source:
                cls.images[way] = (core, json.load(source))
            for name, read in cls.READERS:
                cls.readings[way, name] = read(core, ARGS.demo)

    def test_readers_agree_with_the_key_on_threads_signal_and_frames(self):
        program = os.path.basename(ARGS.demo)
        for way, _ in self.WAYS:
            _, key = self.images[way]
            for name, _ in self.READERS:
                with self.subTest(image=way, reader=name):
                    reading = self.readings[way, name]
                    self.assertEqual(differences(key, reading, program), [])
                    # Not agreement by having nothing to compare: each worker's frames of
                    # the program are named by both.
                    for thread in key["threads"]:
                        if thread["object"] is not None:
                            shared = set(normalized(f["function"]) for f in thread["frames"]
                                         if f["function"] and f["library"] == program) & \
                                set(name for name in reading["threads"][thread["lwp"]] if name)
                            self.assertTrue({"TolvikThread::run",
                                             "kel::thread::BoostThread::main"} <= shared,
                                            (thread["lwp"], shared))

    def test_a_wrong_key_fails_with_the_difference_shown(self):
        """Each fault of a key that the comparison is there to catch, made in a copy of the
        real key, against each reader's real reading."""
        program = os.path.basename(ARGS.demo)
        _, key = self.images["as the core pattern says"]

        def worker(copy):
            return next(t for t in copy["threads"] if t["location"]["calling"] == "abort")

        def frame_of(thread, function):
            return next(f for f in thread["frames"] if f["function"] == function)

        def without_a_thread(copy):
            copy["threads"].pop()

        def another_signal_thread(copy):
            other = next(t for t in copy["threads"] if t["lwp"] != worker(copy)["lwp"])
            copy["process"]["signal_thread"] = {"number": other["number"], "lwp": other["lwp"]}

        def two_frames_swapped(copy):
            run = frame_of(worker(copy), "TolvikThread::run")
            main = frame_of(worker(copy), "kel::thread::BoostThread::main")
            run["function"], main["function"] = main["function"], run["function"]

        def a_frame_misnamed(copy):
            frame_of(worker(copy), "TolvikThread::run")["function"] = "TolvikThread::walk"

        cases = [(without_a_thread, "the LWPs differ"),
                 (another_signal_thread, "the thread that received the signal differs"),
                 (two_frames_swapped, "the frames both name differ in order"),
                 (a_frame_misnamed, "does not name the key's frame")]
        for fault, said in cases:
            copy = json.loads(json.dumps(key))
            fault(copy)
            for name, _ in self.READERS:
                with self.subTest(fault=fault.__name__, reader=name):
                    found = differences(copy, self.readings["as the core pattern says", name],
                                        program)
                    self.assertTrue(any(said in line for line in found), found)


class PlacesCoreTest(unittest.TestCase):
    """kel_places_fixture's pools, each where no frame holds it as a pool, a pointer or a
    reference (a std::unique_ptr local, a member of a local object, a function-local static,
    a member of a global object, a heap object a global pointer points to), through
    `core-image key` and in kel-pools."""

    def test_every_pool_is_found_where_it_is(self):
        _, core = write_core("places", ARGS.places_fixture, options=["--key"])
        with open(core + ".json", encoding="utf-8") as source:
            key = json.load(source)
        self.assertEqual(places_fixture.differences(key), [])
        table = run_gdb(ARGS.places_fixture, FIELD_READERS, [("kel-pools", ["kel-pools"])],
                        core=core)["kel-pools"]
        self.assertIn('pool "HeapPool": static storage, variable g_holder->pool (through a '
                      'pointer)', table)
        self.assertIn('pool "MemberPool": thread 1 (LWP %d), %s, variable local.pool (by value)'
                      % (key["process"]["pid"], places_fixture.HOLDER), table)


# Reads each image of IMAGES in turn in one gdb session, its key after a marker line.
GDB_KEYS = """\
import json
for path in json.loads(%r):
    print(%r)
    try:
        gdb.execute("core-file " + path)  # the rest of the line, spaces and all
        print(gdb.execute("kel-pools -json", to_string=True))
    except gdb.error as error:
        print("error: %%s" %% error)
"""
FUZZ_MARKER = "@@fuzz-image"


def keys_after_markers(output, count):
    """[(key or None, what was printed), ...] of count images, from output with one marker
    line before each; an image whose reading never ended (the debugger was stopped) says
    so."""
    parts = output.split(FUZZ_MARKER + "\n")[1:]
    found = []
    for index in range(count):
        text = parts[index] if index < len(parts) else "it never ended: the reader hung"
        try:
            key = json.loads(text[text.index("{"):text.rindex("}") + 1])
        except ValueError:
            key = None
        found.append((key, text))
    return found


class FuzzImagesTest(unittest.TestCase):
    """Seeded byte flips over the data pages of an image of kel-demo
    (tools/reader/Tests/fuzz_images.py), all read in one gdb session: each key no claim beyond
    the intact key unless it says so; no traceback, no hang."""

    def test_flipped_bytes_are_said_or_change_nothing_claimed(self):
        _, intact = write_core("fuzz-source", ARGS.demo, options=["--key"])
        with open(intact + ".json", encoding="utf-8") as source:
            intact_key = json.load(source)
        self.assertEqual((intact_key["complete"], intact_key["problems"]), (True, []))
        # The judge finds a changed limit, unless a flip lies within that pool.
        forged = json.loads(json.dumps(intact_key))
        forged["pools"][0]["limit"] = 11
        pool = int(forged["pools"][0]["address"], 16)
        self.assertEqual(len(fuzz_images.judge(forged, "", intact_key, [(8, 0, 1)])[0]), 1)
        self.assertEqual(fuzz_images.judge(forged, "", intact_key, [(pool + 200, 0, 1)]),
                         ([], 1))

        def read_keys(program, images):
            script = os.path.join(ARGS.work_dir, "fuzz-keys.py")
            with open(script, "w", encoding="utf-8") as out:
                out.write(GDB_KEYS % (json.dumps(images), FUZZ_MARKER))
            command = [ARGS.gdb, "-nx", "-batch", "-iex", "set pagination off", "-x",
                       ARGS.extension, "-x", script, program]
            try:
                output = subprocess.run(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        universal_newlines=True, errors="replace",
                                        timeout=60 + 5 * len(images)).stdout
            except subprocess.TimeoutExpired as stopped:
                output = (stopped.stdout or b"").decode("utf-8", "replace")
            return keys_after_markers(output, len(images))

        fuzz_images.assert_keys(self, read_keys, ARGS.demo, intact, intact_key,
                                os.path.join(ARGS.work_dir, "fuzz"))


class DamagedImagesTest(unittest.TestCase):
    """The damaged images of tools/reader/Tests/damaged_images.py, each made from one image
    of kel-demo, through `core-image key`: the status, completeness, problems and errors each
    must have, and no claim of what the intact image does not hold."""

    def test_each_damaged_image_says_what_could_not_be_read(self):
        _, intact = write_core("damaged-source", ARGS.demo, options=["--key"])
        with open(intact + ".json", encoding="utf-8") as source:
            intact_key = json.load(source)
        # The check of claims finds what the intact key does not hold.
        forged = json.loads(json.dumps(intact_key))
        forged["pools"][0]["threads"][0]["id"] = 4711
        next(t for t in forged["threads"] if t["object"])["object"]["type"] = "Forged"
        self.assertEqual(len(damaged_images.claims_beyond(forged, intact_key)), 2)
        self.assertEqual(damaged_images.claims_beyond(intact_key, intact_key), [])

        def write_key(program, image):
            result = subprocess.run([ARGS.core_image, "key", program, image],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, universal_newlines=True,
                                    timeout=120)
            key = None
            if result.returncode in (damaged_images.COMPLETE, damaged_images.INCOMPLETE):
                self.assertEqual(result.stdout, image + ".json\n")
                with open(image + ".json", encoding="utf-8") as source:
                    key = json.load(source)
            return result.returncode, key, result.stderr

        damaged_images.assert_verdicts(self, write_key, intact, intact_key, ARGS)


class KeyStatusTest(unittest.TestCase):
    """What core-image says where the key of an image it wrote is not complete or cannot
    be: its statuses, and `core-image demo` (make demo) failing on an incomplete key."""

    def test_write_with_key_of_a_program_without_kel_names_why_and_exits_4(self):
        out_dir = os.path.join(ARGS.work_dir, "no-kel")
        shutil.rmtree(out_dir, ignore_errors=True)
        result = subprocess.run([ARGS.core_image, "write", "--key", out_dir, "sh", "-c",
                                 "kill -ABRT $$"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True, timeout=120)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertEqual(result.stdout, "")
        said = result.stderr.strip().splitlines()
        self.assertRegex(said[-1], r"^core-image: no answer key: .*/(da|ba)?sh has no kel in it ")
        self.assertNotIn("Traceback", result.stderr)

    def test_a_key_that_cannot_be_written_is_one_line_and_status_4(self):
        _, core = write_core("unwritable-key", ARGS.demo)
        os.makedirs(core + ".json")  # a directory where the key would go
        result = subprocess.run([ARGS.core_image, "key", ARGS.demo, core],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.assertEqual((result.returncode, result.stdout), (4, ""), result.stderr)
        self.assertEqual(result.stderr, "core-image: no answer key: cannot write %s.json: Is a "
                         "directory\n" % core)
        # Nothing half written is left beside the image.
        self.assertEqual(sorted(os.listdir(os.path.dirname(core))),
                         sorted([os.path.basename(core), os.path.basename(core) + ".json"]))

    def test_demo_fails_when_its_key_is_incomplete(self):
        # A build tree whose kel-demo has no build id: its image cannot be matched with it.
        tree = os.path.join(ARGS.work_dir, "tree-without-build-id")
        shutil.rmtree(tree, ignore_errors=True)
        share = os.path.join(os.path.dirname(ARGS.demo), os.pardir, "share")
        shutil.copytree(share, os.path.join(tree, "share"))
        os.makedirs(os.path.join(tree, "app"))
        shutil.copy(ARGS.without_build_id, os.path.join(tree, "app", "kel-demo"))
        result = subprocess.run([ARGS.core_image, "demo", tree], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=180)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("ended: by SIGABRT", result.stdout)
        self.assertRegex(result.stdout, r"the answer key is NOT complete:\n  incomplete key: "
                         r"no-build-id: neither the program nor the image's main mapping holds a GNU build id")


class LoadingTest(unittest.TestCase):
    """The extension sourced by a script of another directory, as gdb's auto-load directory
    does for an installed program (/usr/share/gdb/auto-load/usr/bin/kel-demo-gdb.py): it finds
    its model beside itself all the same."""

    def test_sourced_by_a_script_elsewhere_it_loads_its_model(self):
        outer = os.path.join(ARGS.work_dir, "auto-load", "usr", "bin", "program-gdb.py")
        os.makedirs(os.path.dirname(outer), exist_ok=True)
        with open(outer, "w", encoding="utf-8") as script:
            script.write("gdb.execute(%r)\n" % ("source " + ARGS.extension))
        result = subprocess.run([ARGS.gdb, "-batch", "-nx", "-ex", "source " + outer,
                                 "-ex", "help kel-pools"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=60)
        self.assertNotIn("Traceback", result.stdout)
        self.assertIn("Usage: kel-pools [-json]", result.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--gdb", "--lldb", "--eu-stack", "--extension", "--core-image", "--demo",
                   "--demo-source", "--fixture", "--places-fixture", "--second-build",
                   "--without-build-id", "--work-dir"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work_dir, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
