#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The sample outputs of docs/core-image.md and README.md, held true against a real run.

A checked sample is the fenced block right after a line `<!-- sample: NAME -->`, a checked
example the one after `<!-- example: NAME -->`, run on the demo's image and its key. Each NAME
has a producer here that makes the same output for real: `make demo`'s summary (core-image
demo as make demo calls it), gdb sessions on that run's core image (the sample's "(gdb) " lines
are the commands, run with the command it printed last), core-image demo without an image, and the
messages a person meets (auto-load declined, extension not found). Figures that change from
run to run (directories, times, sizes, LWPs, thread numbers, addresses) are masked on both
sides, and lines are compared as a set where their order follows thread numbering; the answer key is
compared as data, its threads as a subset, the frames of system libraries (which depend on the
machine's debug packages) as one.
docs/core-image.md may hold only names known here; README.md is checked for the known names
it holds.

usage: docs_samples_test.py --core-image SCRIPT --build-dir DIR --docs FILE --readme FILE
           --work-dir DIR --compiler CMAKE_CXX_COMPILER_ID [unittest args...]
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import unittest

ARGS = None
SAMPLE = re.compile(r"^<!-- sample: (?P<name>[\w-]+) -->\n```[\w-]*\n(?P<text>.*?)^```$",
                    re.M | re.S)
EXAMPLE = re.compile(r"^<!-- example: (?P<name>[\w-]+) -->\n```[\w-]*\n(?P<text>.*?)^```$",
                     re.M | re.S)
MARKER = "@@kel-sample "
# The compiler (CMake's id) of the build the page's key sample was taken from: the frames'
# function names are the compiler's (a lambda's differs between GCC and Clang), so the sample
# is compared in such a build only and skipped, saying so, in any other. Every other sample,
# and the example that checks a reader against the key, runs with any compiler.
KEY_SAMPLE_COMPILER = "GNU"


def samples(path, pattern=SAMPLE, mark="sample"):
    """[(name, text)] of the checked samples (or examples) of a Markdown file, in order."""
    with open(path, encoding="utf-8") as markdown:
        content = markdown.read()
    marked = len(re.findall(r"^<!-- %s: " % mark, content, re.M))
    found = [(match.group("name"), match.group("text")) for match in pattern.finditer(content)]
    if marked != len(found):
        raise AssertionError("%s: %d sample marks, but only %d are followed by a fenced block"
                             % (path, marked, len(found)))
    return found


MASKS = [
    # Directories of the checkout, the build and the run, also with spaces in them.
    (re.compile(r"(?<![\w.~<>-])/[^\n'\"]*?/(?=(?:app/kel-demo|app/main\.cpp|app'|"
                r"demo-run/|share/kel/gdb|share/kel/lldb|bin/kel-demo))"), "<dir>/"),
    (re.compile(r"\"[^\"]*/\.config/gdb/gdbinit\""), "\"~/.config/gdb/gdbinit\""),
    (re.compile(r"\d{8}-\d{6}(\.\d+)?"), "<time>"),
    (re.compile(r"(demo-run/<time>/)core[\w.-]*"), r"\1<core>"),
    (re.compile(r"after \d+\.\d+ s"), "after <t> s"),
    (re.compile(r"\S+ apparent, \S+ on disk"), "<size> apparent, <size> on disk"),
    # How the image came about depends on the machine's core pattern.
    (re.compile(r"(?m)^(\s*)\S.*; (<size> apparent)"), r"\1<how>; \2"),
    (re.compile(r"core pattern '[^']*'"), "core pattern '<pattern>'"),
    (re.compile(r"core_pattern: '[^']*'"), "core_pattern: '<pattern>'"),
    (re.compile(r"thread \d+ \(LWP \d+\)"), "thread <n> (LWP <n>)"),
    (re.compile(r"LWP \d+"), "LWP <n>"),
    # A kel-threads row: gdb's thread number and the LWP.
    (re.compile(r"(?m)^(\s*)\d+\s+\d+(\s+(?:\d+|-|\?)\s)"), r"\1<n> <n>\2"),
    (re.compile(r"0x[0-9a-f]+"), "<address>"),
    (re.compile(r"(?m)^#\d+\s"), "#<n> "),
    (re.compile(r"\$\d+ = "), "$<n> = "),
    (re.compile(r"\[\d+\] = "), "[<i>] = "),
]


def masked_lines(text):
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    # gdb's note on the register state of some processors' images, written as it switches
    # threads, and what core-image says of it on such a machine.
    return [" ".join(line.split()) for line in text.splitlines()
            if line.strip() and not line.startswith(("warning: Section `.reg-xstate/",
                                                     "note: gdb 13 warns"))]


def inside_callee(thread):
    """The thread's frames with those inward of its location taken as one: the frame of the
    function the location calls and every frame it called. At the abort the other workers end
    a pause at the same moment, so any of them may stand anywhere inside BoostThread::sleep (in
    the condition's wait, in the unlock after it) and the main thread anywhere inside join();
    where a thread stands in there is no fact of the image that a sample can hold. The location
    itself and every frame outward of it stay as they are. A thread whose location names no
    callee, or whose frame below the location is not that callee, keeps all its frames."""
    location, frames = thread.get("location"), thread["frames"]
    if not location or not location.get("calling"):
        return frames
    level = location["level"]
    callee = [frame for frame in frames if frame["level"] == level - 1]
    if not callee or callee[0]["function"] != location["calling"]:
        return frames
    return (["<inside %s>" % location["calling"]] +
            [frame for frame in frames if frame["level"] >= level])


def masked_key(key, program):
    """The key without what changes from image to image: numbers of threads and processes,
    addresses, frame levels, the frames inward of a thread's location (inside_callee), and the
    frames of libraries other than program, each run of them taken as one."""
    key = dict(key, threads=[dict(thread, frames=inside_callee(thread))
                             for thread in key["threads"]])
    def walk(value, name=None):
        if isinstance(value, dict):
            return {item: walk(inner, item) for item, inner in value.items() if item != "level"}
        if isinstance(value, list):
            return [walk(inner) for inner in value]
        if name in ("pid", "lwp", "number", "thread") and isinstance(value, int):
            return "<n>"
        if name in ("address", "pc"):
            return "<address>"
        return value
    masked = walk(key)
    masked["process"]["signal"] = key["process"]["signal"]
    for thread in masked["threads"]:
        frames = []
        for frame in thread["frames"]:
            if isinstance(frame, str) or frame["library"] == program:
                frames.append(frame)
            elif frames[-1:] != ["<frames of other libraries>"]:
                frames.append("<frames of other libraries>")
        thread["frames"] = frames
    return masked


def fresh_environment(home):
    """The environment of a machine with no gdb start-up files."""
    os.makedirs(home, exist_ok=True)
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    environment.pop("KEL_CORE_METHOD", None)
    return environment


def run(command, environment, shell=False, core_limit=None):
    def limit():
        if core_limit is not None:
            resource.setrlimit(resource.RLIMIT_CORE, (core_limit, core_limit))
    result = subprocess.run(command, shell=shell, env=environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, timeout=150, preexec_fn=limit)
    return result.returncode, result.stdout


def gdb_session(sample):
    """[(command, expected output)] of a sample written as a gdb session."""
    steps = []
    for line in sample.splitlines():
        if line.startswith("(gdb) "):
            steps.append((line[len("(gdb) "):], []))
        elif steps:
            steps[-1][1].append(line)
        else:
            raise AssertionError("a gdb sample starts with a (gdb) line: %r" % line)
    return [(command, "\n".join(lines)) for command, lines in steps]


class Producers:
    """The real outputs, made once: one demo run, its image read in gdb, and the rest."""

    def __init__(self):
        self.home = os.path.join(ARGS.work_dir, "home")
        self.environment = fresh_environment(self.home)
        status, self.demo_output = run([ARGS.core_image, "demo", ARGS.build_dir], self.environment,
                                       core_limit=resource.RLIM_INFINITY)
        if status != 0:
            raise AssertionError("core-image demo failed:\n" + self.demo_output)
        lines = self.demo_output.splitlines()
        self.command = lines[-1]
        self.run_dir = re.search(r"(?m)^run directory: (.*)$", self.demo_output).group(1)
        self.core = re.search(r"(?m)^core image: (.*)$", self.demo_output).group(1)
        self.key = re.search(r"(?m)^answer key: (.*)$", self.demo_output).group(1)
        self.demo = os.path.join(ARGS.build_dir, "app", "kel-demo")

    def close(self):
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def gdb(self, commands):
        """{command: output} of commands run in the session core-image demo printed last."""
        options = ""
        for command in commands:
            options += " -ex %s -ex %s" % (shell_word("echo \\n%s%s\\n" % (MARKER, command)),
                                           shell_word(command))
        _, output = run("gdb -batch" + options + " " + self.command[len("gdb "):],
                        self.environment, shell=True)
        parts = output.split("\n" + MARKER)
        found = {}
        for part in parts[1:]:
            command, _, body = part.partition("\n")
            found[command] = body
        return found

    def no_image(self):
        environment = dict(self.environment, KEL_CORE_METHOD="kernel")
        build = os.path.join(ARGS.work_dir, "no-image-build")
        shutil.rmtree(build, ignore_errors=True)
        os.makedirs(os.path.join(build, "app"))
        shutil.copy2(os.path.join(ARGS.build_dir, "app", "kel-demo"), os.path.join(build, "app"))
        _, output = run([ARGS.core_image, "demo", build], environment, core_limit=0)
        shutil.rmtree(build, ignore_errors=True)
        return output

    def auto_load_declined(self):
        # The command a person types without the -iex part.
        demo = os.path.join(ARGS.build_dir, "app", "kel-demo")
        return run([ARGS.gdb, "-batch", demo, self.core], self.environment)[1]

    def no_extension(self):
        alone = os.path.join(ARGS.work_dir, "alone", "bin")
        shutil.rmtree(os.path.dirname(alone), ignore_errors=True)
        os.makedirs(alone)
        shutil.copy2(os.path.join(ARGS.build_dir, "app", "kel-demo"), alone)
        output = run([ARGS.gdb, "-batch", "-iex", "add-auto-load-safe-path " + alone,
                      os.path.join(alone, "kel-demo")], self.environment)[1]
        shutil.rmtree(os.path.dirname(alone), ignore_errors=True)
        return output


def shell_word(text):
    return "'" + text.replace("'", "'\\''") + "'"


class DocsSamplesTest(unittest.TestCase):
    """Each checked sample against its producer's real output."""

    producers = None

    @classmethod
    def setUpClass(cls):
        cls.producers = Producers()

    @classmethod
    def tearDownClass(cls):
        cls.producers.close()

    # Whole outputs, compared as sets of masked lines (rows follow thread numbering).
    WHOLE = {"make-demo": lambda p: p.demo_output, "no-image": lambda p: p.no_image()}
    # gdb sessions on the demo's image.
    SESSIONS = ("kel-pools", "kel-threads", "print-pool")
    # Messages: the sample's lines appear, in order and together, in the real output.
    MESSAGES = {"auto-load-declined": lambda p: p.auto_load_declined(),
                "no-extension": lambda p: p.no_extension()}

    def known(self, name):
        return (name in self.WHOLE or name in self.SESSIONS or name in self.MESSAGES or
                name == "key")

    def check_key(self, text):
        """The key sample against the real key, paths shown as the sample's /home/you/kel."""
        with open(self.producers.key, encoding="utf-8") as source:
            real = source.read()
        source_dir = os.path.dirname(os.path.dirname(os.path.abspath(ARGS.docs)))
        for directory, shown in ((os.path.realpath(ARGS.build_dir), "/home/you/kel/build"),
                                 (os.path.realpath(source_dir), "/home/you/kel")):
            real = real.replace(json.dumps(directory)[1:-1], shown)
        self.assert_key_sample_holds(json.loads(text), json.loads(real))

    def assert_key_sample_holds(self, sample, real):
        """Every thread of the sample in the real key, and the rest of both alike, masked."""
        real = masked_key(real, "kel-demo")
        sample = masked_key(sample, "kel-demo")
        self.assertEqual(dict(sample, threads=None), dict(real, threads=None))
        self.assertTrue(sample["threads"], "the sample shows no thread")
        for thread in sample["threads"]:
            self.assertIn(thread, real["threads"], "a thread of the sample is not in the key")

    def check(self, name, text):
        if name == "key":
            if ARGS.compiler != KEY_SAMPLE_COMPILER:
                self.skipTest("the key sample comes from a %s build, this is a %s build"
                              % (KEY_SAMPLE_COMPILER, ARGS.compiler))
            self.check_key(text)
        elif name in self.WHOLE:
            actual = self.WHOLE[name](self.producers)
            self.assertEqual(sorted(masked_lines(text)), sorted(masked_lines(actual)),
                             "real output:\n" + actual)
        elif name in self.SESSIONS:
            steps = gdb_session(text)
            outputs = self.producers.gdb([command for command, _ in steps])
            for command, expected in steps:
                with self.subTest(command=command):
                    self.assertIn(command, outputs, "gdb did not run it")
                    self.assertEqual(sorted(masked_lines(expected)),
                                     sorted(masked_lines(outputs[command])),
                                     "real output:\n" + outputs[command])
        else:
            actual = masked_lines(self.MESSAGES[name](self.producers))
            expected = masked_lines(text)
            self.assertTrue(expected, "an empty sample")
            starts = [i for i in range(len(actual)) if actual[i:i + len(expected)] == expected]
            self.assertTrue(starts, "not in the real output:\n%s\n---\n%s" % (
                "\n".join(expected), "\n".join(actual)))

    def test_every_sample_of_the_core_image_page_matches_a_real_run(self):
        found = samples(ARGS.docs)
        self.assertTrue(found, "docs/core-image.md marks no sample")
        for name, text in found:
            with self.subTest(sample=name):
                self.assertTrue(self.known(name), "no producer for the sample %r" % name)
                self.check(name, text)

    def test_the_key_sample_holds_wherever_a_thread_stands_inside_its_call_but_not_elsewhere(self):
        """The key compared with itself after one change of a thread: a worker caught in the
        unlock after its pause's wait, or the main thread in the pool's lock, still holds; a
        misread location, callee, caller, object or signal does not."""
        with open(self.producers.key, encoding="utf-8") as source:
            key = json.load(source)

        def changed(thread_of, change):
            variant = json.loads(json.dumps(key))
            thread = thread_of(variant)
            self.assertIsNotNone(thread, "the demo's key has no such thread")
            change(variant, thread)
            return variant

        def calling(callee):
            return lambda variant: next((thread for thread in variant["threads"]
                                         if (thread["location"] or {}).get("calling") == callee),
                                        None)

        def frame(thread, offset):
            """The frame offset levels outward of the thread's location (0: the location)."""
            level = thread["location"]["level"] + offset
            return next(frame for frame in thread["frames"] if frame["level"] == level)

        def inward(library, *functions):
            """Frames inward of the location's callee replaced by these, innermost first."""
            def change(_, thread):
                callee = frame(thread, -1)
                outward = [frame for frame in thread["frames"] if frame["level"] >= callee["level"]]
                made = [dict(outward[0], function=name, library=library, line=index + 1)
                        for index, name in enumerate(functions)]
                thread["frames"] = made + outward
                for level, each in enumerate(thread["frames"]):
                    each["level"] = level
                thread["location"]["level"] = thread["frames"].index(outward[1])
            return change

        def set_field(get, field, value):
            def change(_, thread):
                get(thread)[field] = value
            return change

        worker = calling("kel::thread::BoostThread::sleep")
        main = calling("kel::thread::BoostThreadPool::join")
        unlock = inward("libc.so.6", "__GI___lll_lock_wake", "__pthread_mutex_unlock_usercnt")
        cases = [
            ("a worker in the unlock after its wait", worker, unlock, True),
            ("a worker in boost's wait, outside libc", worker,
             inward("kel-demo", "boost::condition_variable::do_wait_until"), True),
            ("the main thread in the pool's lock", main,
             inward("libc.so.6", "__GI___lll_lock_wait", "___pthread_mutex_lock"), True),
            ("a worker's location on another line", worker,
             set_field(lambda thread: thread["location"], "line", 1), False),
            ("a worker's location calling another function", worker,
             set_field(lambda thread: thread["location"], "calling", "abort"), False),
            ("a worker's callee frame misnamed", worker,
             set_field(lambda thread: frame(thread, -1), "function", "kel::thread::BoostThread::main"),
             False),
            ("a frame outward of a worker's location misnamed", worker,
             set_field(lambda thread: frame(thread, 1), "function", "TolvikThread::noSuchCaller"),
             False),
            ("a worker's object with another id", worker,
             set_field(lambda thread: thread["object"], "id", 99), False),
            ("the signal misread", main,
             lambda variant, _: variant["process"]["signal"].update(number=11, name="SIGSEGV"),
             False),
        ]
        for name, thread_of, change, holds in cases:
            with self.subTest(case=name):
                variant = changed(thread_of, change)
                if holds:
                    self.assert_key_sample_holds(variant, key)
                else:
                    with self.assertRaises(AssertionError):
                        self.assert_key_sample_holds(variant, key)

    def test_the_key_checking_example_passes_on_the_demo_s_key_and_fails_on_a_wrong_one(self):
        examples = dict(samples(ARGS.docs, EXAMPLE, "example"))
        self.assertIn("check-reader", examples, "docs/core-image.md has no check-reader example")
        script = os.path.join(ARGS.work_dir, "check-reader.py")
        with open(script, "w", encoding="utf-8") as out:
            out.write(examples["check-reader"])
        with open(self.producers.key, encoding="utf-8") as source:
            key = json.load(source)
        # A key that misses one thread, and one whose first thread reads in another order.
        missing = dict(key, threads=key["threads"][1:])
        swapped = json.loads(json.dumps(key))
        frames = [frame for frame in swapped["threads"][0]["frames"] if frame["function"]]
        frames[0]["function"], frames[-1]["function"] = (frames[-1]["function"],
                                                         frames[0]["function"])
        # A key that says it is short of its image, and one whose threads name no frame.
        incomplete = dict(key, complete=False, problems=[
            {"what": "truncated", "detail": "the image is truncated at 1 of 2 bytes"}])
        unnamed = json.loads(json.dumps(key))
        for thread in unnamed["threads"]:
            for frame in thread["frames"]:
                frame["function"] = None
        cases = [("the demo's key", key, 0, "eu-stack reads all 11 threads as the key says"),
                 ("a key without a thread", missing, 1, "AssertionError: threads "),
                 ("a key with two frames swapped", swapped, 1, "AssertionError: LWP "),
                 ("an incomplete key", incomplete, 1,
                  "AssertionError: incomplete key: the image is truncated"),
                 ("a key whose threads name no frame", unnamed, 1,
                  "AssertionError: a thread of the key names no frame")]
        for name, content, status, said in cases:
            with self.subTest(key=name):
                path = os.path.join(ARGS.work_dir, "key.json")
                with open(path, "w", encoding="utf-8") as out:
                    json.dump(content, out)
                result = run([sys.executable, script, self.producers.demo, self.producers.core,
                              path], self.producers.environment)
                self.assertEqual(result[0] != 0, status != 0, result[1])
                self.assertIn(said, result[1])

    def test_the_readme_s_samples_of_known_names_match_a_real_run(self):
        if not os.path.exists(ARGS.readme):
            self.skipTest("no README.md")
        known = [(name, text) for name, text in samples(ARGS.readme) if self.known(name)]
        if not known:
            self.skipTest("README.md holds no sample of the names checked here")
        for name, text in known:
            with self.subTest(sample=name):
                self.check(name, text)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--core-image", "--build-dir", "--gdb", "--docs", "--readme", "--work-dir",
                   "--compiler"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work_dir, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
