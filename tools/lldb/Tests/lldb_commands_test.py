#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of lldb's kel-pools and kel-threads (kel_lldb.py) against gdb's, on real processes.

DemoImageTest     a core image of kel-demo: lldb's key and tables against gdb's.
GcoreImageTest    an image of kel-demo written through gdb: the same.
FixtureImageTest  a core image of kel_gdb_fixture (pools with pending, running and finished
                  threads, a pool in static storage, a refused object): the same.
PlacesImageTest   a core image of kel_places_fixture (five pools that no frame holds as pools,
                  found by the search of memory): the same, and every pool where it is.
FixtureLiveTest   the fixture waiting where it would abort, with lldb and then gdb attached
                  (-p): the same facts, threads matched by LWP.
SplitDemoTest     the demo built with GCC's functions split into hot and cold parts, which
                  lldb 16 cannot read: what it could not read is said, the pool still found.
DamagedImagesTest the damaged images of the reader's table, read by lldb: gdb's verdicts.
FuzzImagesTest    byte flips over the data pages of an image of kel-demo, read in one lldb
                  session: no claim beyond the intact key but where the key says so.
CommandTest       the commands' options and errors.

Where the key's frames differ by design (lldb's unwinder and names), the comparison leaves
them out: it holds the process, every thread's LWP, object and location (the location's
level indexes the reader's own frames), every pool with its places and threads, and
`complete` and `problems` where the key has them.

usage: lldb_commands_test.py --lldb LLDB --gdb GDB --commands kel_lldb.py
           --gdb-extension kel_gdb.py --core-image SCRIPT --demo KEL_DEMO
           --split-demo KEL_DEMO_SPLIT_OR_EMPTY --second-build KEL_DEMO_SECOND_BUILD
           --without-build-id KEL_DEMO_WITHOUT_BUILD_ID --fixture KEL_GDB_FIXTURE
           --places-fixture KEL_PLACES_FIXTURE --work-dir DIR
           [unittest args...]
Exits 77 (a skip for ctest) when LLDB is not there.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

# The reader's package and the helpers both readers' tests share (tools/reader/Tests), on
# PYTHONPATH.
import damaged_images
import fuzz_images
import places_fixture
from kel_reader import elf, keyfile
from waiting_fixture import waiting_fixture

ARGS = None
MARKER = "@@kel-section "
SKIPPED = 77


def sections_of(output):
    """{name: text} of what each section printed, lldb's echo of its commands left out."""
    found = {}
    parts = output.split("\n" + MARKER)
    found["start"] = parts[0]
    for part in parts[1:]:
        name, _, body = part.partition("\n")
        found[name] = "".join(line + "\n" for line in body.splitlines()
                              if not line.startswith("(lldb) "))
    return found


def import_command(path):
    """lldb's command that imports path: lldb splits a command's words as a shell does, so
    the path goes in double quotes, a backslash and a double quote in it escaped."""
    return 'command script import "%s"' % path.replace("\\", "\\\\").replace('"', '\\"')


def run_lldb(program, sections, core=None, pid=None, commands=None):
    """lldb in batch mode on an image or attached to pid, with the kel commands (kel_lldb.py
    at commands, ARGS.commands by default) imported; {section name: output} for the (name,
    [command, ...]) pairs of sections. Raises AssertionError with what lldb said where a
    section is missing: lldb's batch mode stops at the first command that fails."""
    command = [ARGS.lldb, "--batch", "--no-lldbinit", "--no-use-colors",
               "-o", import_command(commands or ARGS.commands)]
    for name, commands in sections:
        # The marker is joined in Python, so lldb's echo of the command does not hold it.
        command += ["-o", "script print('%s' + '%s')" % (MARKER[:4], MARKER[4:] + name)]
        for item in commands:
            command += ["-o", item]
    if core and "\n" in core:
        # lldb's driver takes --core through a command line of its own, which a line break
        # ends; its Python takes any path.
        command[4:4] = ["-o", "script lldb.debugger.SetSelectedTarget(lldb.debugger.CreateTarget("
                        "%r)); lldb.debugger.GetSelectedTarget().LoadCore(%r)" % (program, core)]
    elif core:
        command += ["--core", core, program]
    else:
        command += ["-p", str(pid)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
    found = sections_of(result.stdout)
    missing = [name for name, _ in sections if name not in found]
    if missing:
        said = [line for line in result.stdout.splitlines() if "error" in line.lower()]
        raise AssertionError("lldb printed no %s; it said:\n%s" % (
            ", ".join(missing), "\n".join(said or result.stdout.splitlines()[-20:])))
    return found


def run_gdb(program, sections, core=None, pid=None):
    """The same with gdb and its extension."""
    command = [ARGS.gdb, "-nx", "-batch", "-iex", "set pagination off", "-iex",
               "set width unlimited", "-x", ARGS.gdb_extension]
    for name, commands in sections:
        command += ["-ex", "echo \\n%s%s\\n" % (MARKER, name)]
        for item in commands:
            command += ["-ex", item]
    command += [program, core] if core else ["-p", str(pid)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
    found = sections_of(result.stdout)
    # gdb's own notes on the image and on detaching are no part of a table.
    return {name: "".join(line + "\n" for line in text.splitlines()
                          if not line.startswith(("warning: ", "[Inferior ")))
            for name, text in found.items()}


SECTIONS = [("kel-pools", ["kel-pools"]), ("kel-threads", ["kel-threads"]),
            ("key", ["kel-pools -json"]), ("key-of-threads", ["kel-threads -j"])]


def key_of(test, text):
    try:
        return json.loads(text)
    except ValueError as error:
        test.fail("the key is no JSON (%s):\n%s" % (error, text))


def facts(key, by_number=True):
    """What lldb's key and gdb's share: everything but the frames (and, with by_number
    false, gdb's and lldb's thread numbers, which differ for a live process)."""
    def place(entry):
        return {name: value for name, value in entry.items()
                if by_number or name != "thread"}

    process = dict(key["process"])
    if process["signal_thread"] is not None and not by_number:
        process["signal_thread"] = {"lwp": process["signal_thread"]["lwp"]}
    threads = {}
    for thread in key["threads"]:
        location = dict(thread["location"] or {})
        location.pop("level", None)
        threads[thread["lwp"]] = {"number": thread["number"] if by_number else None,
                                  "object": thread["object"], "location": location}
    pools = [dict(pool, places=[place(entry) for entry in pool["places"]])
             for pool in key["pools"]]
    shared = {"schema": key.get("schema"), "version": key.get("version"), "process": process,
              "threads": threads, "pools": pools}
    for name in ("complete", "problems"):
        if name in key:
            shared[name] = key[name]
    return shared


# What lldb 16 says it cannot read where gdb can: an argument that only an entry value gives
# (DW_OP_entry_value, which gdb evaluates from the caller), `this` of the pool's waitIdle()
# on an idle worker. Its place is then the one lldb leaves out, and says so.
ENTRY_VALUE = re.compile(r"^lldb cannot read \S+ of (?P<function>\S+): Could not evaluate "
                         r"DW_OP_entry_value$")
WHERE_LWP = re.compile(r"^thread \d+ \(LWP (?P<lwp>\d+)\), frame \d+ ")


def unread_by_lldb(key):
    """[(LWP, function)] of the frames whose variables lldb said it cannot read because of an
    entry value; raises AssertionError where one cannot be parsed."""
    found = []
    for problem in key["problems"]:
        function = ENTRY_VALUE.match(problem["detail"])
        if function:
            where = WHERE_LWP.match(problem.get("where", ""))
            assert where, problem
            found.append((int(where.group("lwp")), function.group("function")))
    return found


def without_places(key, unread):
    """key without the places in the frames of unread, and without complete and problems."""
    key = json.loads(json.dumps(key))
    for pool in key["pools"]:
        pool["places"] = [place for place in pool["places"]
                          if (place["lwp"], place["function"]) not in unread]
    key.pop("complete", None)
    key.pop("problems", None)
    return key


class ReaderComparison:
    """Mixed into a TestCase whose setUpClass fills cls.lldb and cls.gdb (the sections) and
    cls.by_number."""

    lldb = gdb = None
    by_number = True

    def test_key_holds_what_gdbs_holds(self):
        ours, theirs = key_of(self, self.lldb["key"]), key_of(self, self.gdb["key"])
        self.assertTrue(theirs["threads"], "gdb read no thread")
        self.assertEqual((theirs["complete"], theirs["problems"]), (True, []))
        # Read whole by lldb but for what it says it cannot read, which is then left out.
        unread = unread_by_lldb(ours)
        self.assertEqual((ours["complete"], len(ours["problems"])), (not unread, len(unread)),
                         ours["problems"])
        expected = facts(without_places(theirs, unread), self.by_number)
        found = facts(without_places(ours, unread), self.by_number)
        for name in expected:
            self.assertEqual(found.get(name), expected[name], "the key's %s" % name)
        self.assertEqual(sorted(found), sorted(expected))

    def test_every_frame_names_its_code_and_its_library(self):
        key = key_of(self, self.lldb["key"])
        for thread in key["threads"]:
            frames = thread["frames"]
            self.assertTrue(frames, "LWP %d has no frame" % thread["lwp"])
            self.assertEqual([frame["level"] for frame in frames], list(range(len(frames))))
            for frame in frames:
                self.assertRegex(frame["pc"], r"^0x[0-9a-f]+$")
                self.assertTrue(frame["library"], "LWP %d frame %s" % (thread["lwp"], frame))
            if thread["location"] is not None:
                located = frames[thread["location"]["level"]]
                self.assertEqual(located["function"], thread["location"]["function"])

    def test_both_commands_print_the_same_key(self):
        self.assertEqual(self.lldb["key-of-threads"], self.lldb["key"])


class ImageComparison(ReaderComparison):
    """On an image the two debuggers number the threads alike, so the tables agree byte for
    byte."""

    def test_tables_are_gdbs(self):
        """But for the lines of what lldb says it cannot read (its problems, and the places
        gdb found there)."""
        unread = unread_by_lldb(key_of(self, self.lldb["key"]))
        for table in ("kel-pools", "kel-threads"):
            with self.subTest(table=table):
                self.assertTrue(self.gdb[table].strip(), "gdb printed no %s" % table)
                ours = [line for line in self.lldb[table].splitlines()
                        if not (line.startswith("kel: problem: unreadable: lldb cannot read ")
                                and "DW_OP_entry_value" in line)]
                theirs = [line for line in self.gdb[table].splitlines()
                          if not any(re.match(r"^  also thread \d+ \(LWP %d\), %s, " % (
                              lwp, re.escape(function)), line) for lwp, function in unread)]
                self.assertEqual(ours, theirs)


def write_core(name, program, *args, method=None):
    """The path of a core image of program in a fresh directory, written as core-image's
    KEL_CORE_METHOD says (method), or the way it chooses."""
    out_dir = os.path.join(ARGS.work_dir, name)
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    environment = dict(os.environ, KEL_CORE_METHOD=method) if method else None
    result = subprocess.run([ARGS.core_image, "write", out_dir, program] + list(args),
                            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=180)
    if result.returncode != 0:
        raise AssertionError("no core image of %s: %s" % (program, result.stderr))
    return result.stdout.strip().splitlines()[-1]


class DemoImageTest(ImageComparison, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        core = write_core("demo", ARGS.demo)
        cls.lldb = run_lldb(ARGS.demo, SECTIONS, core=core)
        cls.gdb = run_gdb(ARGS.demo, SECTIONS, core=core)

    def test_pool_of_ten_running_workers(self):
        key = key_of(self, self.lldb["key"])
        self.assertEqual(len(key["threads"]), 11)
        (pool,) = key["pools"]
        self.assertEqual((pool["name"], pool["limit"], pool["counts"]),
                         ("MainWorkerPool", 10, {"running": 10, "pending": 0, "finished": 0}))
        self.assertEqual([(place["function"], place["variable"], place["how"])
                          for place in pool["places"]],
                         [("main", "workerPool", "by value"),
                          ("kel::thread::BoostThreadPool::join", "this", "through a pointer")])
        self.assertEqual(sorted(entry["id"] for entry in pool["threads"]), list(range(10)))
        self.assertTrue(all(entry["lwp"] for entry in pool["threads"]))


class GcoreImageTest(ImageComparison, unittest.TestCase):
    """An image of kel-demo that gdb wrote (gcore) of the process stopped at its signal, not
    the kernel: lldb sees the stop of gdb's writing (SIGSTOP) where the image's notes hold
    SIGABRT, which both keys say."""

    @classmethod
    def setUpClass(cls):
        core = write_core("gcore", ARGS.demo, method="gdb")
        cls.lldb = run_lldb(ARGS.demo, SECTIONS, core=core)
        cls.gdb = run_gdb(ARGS.demo, SECTIONS, core=core)

    def test_the_signal_is_the_image_s(self):
        key = key_of(self, self.lldb["key"])
        self.assertEqual((key["complete"], key["process"]["signal"]),
                         (True, {"number": 6, "name": "SIGABRT"}))


class FixtureImageTest(ImageComparison, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out_dir = os.path.join(ARGS.work_dir, "fixture-output")
        os.makedirs(out_dir, exist_ok=True)
        core = write_core("fixture", ARGS.fixture, out_dir)
        cls.lldb = run_lldb(ARGS.fixture, SECTIONS, core=core)
        cls.gdb = run_gdb(ARGS.fixture, SECTIONS, core=core)

    def test_pools_in_every_state_and_in_static_storage(self):
        key = key_of(self, self.lldb["key"])
        states = {entry["state"] for pool in key["pools"] for entry in pool["threads"]}
        self.assertEqual(states, {"running", "pending", "finished"})
        self.assertIn("static", {place["storage"] for pool in key["pools"]
                                 for place in pool["places"]})


class PlacesImageTest(ImageComparison, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        core = write_core("places", ARGS.places_fixture)
        cls.lldb = run_lldb(ARGS.places_fixture, SECTIONS, core=core)
        cls.gdb = run_gdb(ARGS.places_fixture, SECTIONS, core=core)

    def test_every_pool_is_found_where_it_is(self):
        for reader in ("lldb", "gdb"):
            with self.subTest(reader=reader):
                key = key_of(self, getattr(self, reader)["key"])
                self.assertEqual(places_fixture.differences(key), [])


class FixtureLiveTest(ReaderComparison, unittest.TestCase):
    """Thread numbers are each debugger's own for a live process: threads are matched by LWP."""

    by_number = False

    @classmethod
    def setUpClass(cls):
        with waiting_fixture(ARGS.fixture, os.path.join(ARGS.work_dir, "fixture-live")) \
                as fixture:
            cls.lldb = run_lldb(ARGS.fixture, SECTIONS, pid=fixture.pid)
            cls.gdb = run_gdb(ARGS.fixture, SECTIONS, pid=fixture.pid)
            cls.pid = fixture.pid

    def test_reads_the_live_process(self):
        key = key_of(self, self.lldb["key"])
        self.assertEqual(key["process"]["pid"], self.pid)
        self.assertIn(self.pid, [thread["lwp"] for thread in key["threads"]])


class SplitDemoTest(unittest.TestCase):
    """The demo built with GCC's default split into hot and cold parts: lldb 16 sees no
    variable of main, says so, and still finds the pool where it can (join's `this`)."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.split_demo:
            raise unittest.SkipTest("the split build is GCC's; this build is not")
        core = write_core("split-demo", ARGS.split_demo)
        cls.lldb = run_lldb(ARGS.split_demo, SECTIONS, core=core)

    def test_says_what_it_could_not_read_and_finds_the_pool_through_join(self):
        key = key_of(self, self.lldb["key"])
        self.assertIs(key["complete"], False)
        unread = [problem for problem in key["problems"]
                  if "GCC split the function" in problem["detail"]]
        self.assertTrue(unread, key["problems"])
        self.assertIn("main", unread[0]["detail"])
        (pool,) = key["pools"]
        self.assertEqual(pool["name"], "MainWorkerPool")
        self.assertIn(("kel::thread::BoostThreadPool::join", "this"),
                      [(place["function"], place["variable"]) for place in pool["places"]])
        self.assertEqual(pool["counts"], {"running": 10, "pending": 0, "finished": 0})
        self.assertNotIn("no kel::thread::BoostThreadPool", self.lldb["kel-pools"])


class DamagedImagesTest(unittest.TestCase):
    """The damaged images of tools/reader/Tests/damaged_images.py, made from one image of
    kel-demo, read by lldb: the same verdicts as gdb's through `core-image key` (its statuses
    and its one line of why where no key can be written), and no claim of what the intact
    image does not hold."""

    def test_each_damaged_image_gets_gdbs_verdict(self):
        intact = write_core("damaged-source", ARGS.demo)
        intact_key = key_of(self, run_lldb(ARGS.demo, [("key", ["kel-pools -json"])],
                                           core=intact)["key"])
        self.assertEqual((intact_key["complete"], intact_key["problems"]), (True, []))

        def write_key(program, image):
            """lldb's key of image, with core-image key's statuses: no key where the file is
            no core image, the program is not there or has no kel in it."""
            reason = elf.image_error(image)
            if reason is None and not os.path.isfile(program):
                reason = "no such program: " + program
            if reason is not None:
                return damaged_images.NO_KEY, None, reason + "\n"
            run = run_lldb(program, [("key", ["kel-pools -json"])], core=image)
            try:
                key = json.loads(run["key"])
            except (KeyError, ValueError):
                said = [line for line in run["start"].splitlines() if line.startswith("error:")]
                return damaged_images.NO_KEY, None, (said or ["lldb printed no key"])[-1] + "\n"
            if any(problem["what"] == "no-kel" for problem in key["problems"]):
                return damaged_images.NO_KEY, None, "%s has no kel in it\n" % program
            said = "".join(keyfile.problem_text(problem) + "\n" for problem in key["problems"])
            return (damaged_images.COMPLETE if key["complete"] else damaged_images.INCOMPLETE,
                    key, said)

        damaged_images.assert_verdicts(self, write_key, intact, intact_key, ARGS)


# Reads each image of IMAGES in turn in one lldb session, its key after a marker line.
LLDB_KEYS = """\
import json
import lldb
for path in json.loads(%r):
    print(%r)
    target = lldb.debugger.CreateTarget(%r)
    target.LoadCore(path)
    lldb.debugger.SetSelectedTarget(target)
    result = lldb.SBCommandReturnObject()
    lldb.debugger.GetCommandInterpreter().HandleCommand("kel-pools -json", result)
    print(result.GetOutput() or "error: %%s" %% result.GetError())
    lldb.debugger.DeleteTarget(target)
"""
FUZZ_MARKER = "@@fuzz-image"


class FuzzImagesTest(unittest.TestCase):
    """Seeded byte flips over the data pages of an image of kel-demo
    (tools/reader/Tests/fuzz_images.py), all read in one lldb session: each key no claim beyond
    lldb's intact key unless it says so; no traceback, no hang."""

    def test_flipped_bytes_are_said_or_change_nothing_claimed(self):
        intact = write_core("fuzz-source", ARGS.demo)
        intact_key = key_of(self, run_lldb(ARGS.demo, [("key", ["kel-pools -json"])],
                                           core=intact)["key"])
        self.assertEqual((intact_key["complete"], intact_key["problems"]), (True, []))

        def read_keys(program, images):
            script = os.path.join(ARGS.work_dir, "fuzz_keys.py")  # a module name
            with open(script, "w", encoding="utf-8") as out:
                out.write(LLDB_KEYS % (json.dumps(images), FUZZ_MARKER, program))
            command = [ARGS.lldb, "--batch", "--no-lldbinit", "--no-use-colors",
                       "-o", import_command(ARGS.commands), "-o", import_command(script)]
            try:
                output = subprocess.run(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        universal_newlines=True, errors="replace",
                                        timeout=60 + 5 * len(images)).stdout
            except subprocess.TimeoutExpired as stopped:
                output = (stopped.stdout or b"").decode("utf-8", "replace")
            parts = output.split(FUZZ_MARKER + "\n")[1:]
            found = []
            for index in range(len(images)):
                text = parts[index] if index < len(parts) else "it never ended: lldb hung"
                try:
                    key = json.loads(text[text.index("{"):text.rindex("}") + 1])
                except ValueError:
                    key = None
                found.append((key, text))
            return found

        fuzz_images.assert_keys(self, read_keys, ARGS.demo, intact, intact_key,
                                os.path.join(ARGS.work_dir, "fuzz"))


class CommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.core = write_core("commands", ARGS.demo)

    def test_options_and_errors(self):
        cases = [
            # (command, text expected in its output)
            ("kel-pools -x", "error: kel-pools: unknown argument -x; usage: kel-pools [-json]"),
            ("kel-threads --jsonx", "error: kel-threads: unknown argument --jsonx; usage: "
                                    "kel-threads [-json]"),
            ("kel-pools --json", '"schema": "kel-answer-key"'),
            ("kel-threads -- -x", "TolvikThread::doCount, calling abort"),
            ("help kel-threads", "A thread's location is the innermost frame"),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                # One run each: lldb's batch mode stops at the first command that fails.
                run = run_lldb(ARGS.demo, [("case", [command])], core=self.core)
                self.assertIn(expected, run["case"])

    def test_imported_from_a_path_with_a_space_and_quotes(self):
        copy = os.path.join(ARGS.work_dir, 'kel space "quoted" \\ dir', "lldb")
        shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
        shutil.copytree(os.path.dirname(os.path.realpath(ARGS.commands)), copy)
        run = run_lldb(ARGS.demo, [("key", ["kel-pools -json"])], core=self.core,
                       commands=os.path.join(copy, "kel_lldb.py"))
        self.assertEqual([pool["name"] for pool in key_of(self, run["key"])["pools"]],
                         ["MainWorkerPool"])

    def test_a_failed_import_says_what_lldb_said(self):
        with self.assertRaisesRegex(AssertionError, r"lldb printed no key; it said:\n.*error: "
                                    r".*no-such-dir"):
            run_lldb(ARGS.demo, [("key", ["kel-pools -json"])], core=self.core,
                     commands=os.path.join(ARGS.work_dir, "no-such-dir", "kel_lldb.py"))

    def test_without_a_process_says_so(self):
        result = subprocess.run([ARGS.lldb, "--batch", "--no-lldbinit", "-o",
                                 import_command(ARGS.commands), "-o", "kel-pools",
                                 ARGS.demo], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        self.assertIn("error: kel-pools: there is no stopped process or core image to read",
                      result.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--lldb", "--gdb", "--commands", "--gdb-extension", "--core-image", "--demo",
                   "--split-demo", "--second-build", "--without-build-id", "--fixture",
                   "--places-fixture", "--work-dir"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    if not ARGS.lldb or not os.access(ARGS.lldb, os.X_OK):
        print("lldb-16 is not installed (scripts/install-deps installs lldb-16 and "
              "python3-lldb-16): the lldb tests are skipped")
        return SKIPPED
    os.makedirs(ARGS.work_dir, exist_ok=True)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
