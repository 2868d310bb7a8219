# SPDX-License-Identifier: MIT
"""`core-image demo BUILD_DIR`, behind `make demo`: runs BUILD_DIR/app/kel-demo once, with its
key, in a fresh directory BUILD_DIR/demo-run/<time stamp>, and prints one summary: how the
demo ended, the image and its key, the pool and the threads in it (kel-pools, kel-threads),
and last the lldb 16 command and then the gdb command that open it with the kel commands."""

import json
import os
import shutil
import subprocess
import time

from kel_reader import keyfile

from .run import Failure, Run, blocks, read_core_pattern, signal_name

# The demo's one expected ending: SIGABRT from the first worker after its two pauses of
# 500 ms; later than 3 s would mean that it stalled somewhere.
DEMO_END = ("SIGABRT", 0.95, 3.0)
OPEN_LINE = "open the image in gdb, then type kel-pools or kel-threads:"
LLDB = "lldb-16"
LLDB_OPEN_LINE = "open the image in lldb 16, then type kel-pools or kel-threads:"


def printed_lldb_command(program, core, commands):
    """The command that opens the image in lldb 16 with the kel commands of commands (the
    kel_lldb.py to import), as a shell reads it; lldb reads the path in double quotes."""
    lldb_path = '"%s"' % commands.replace("\\", "\\\\").replace('"', '\\"')
    return " ".join([LLDB, "-o", keyfile.quote("command script import " + lldb_path),
                     "--core", keyfile.quote(core), keyfile.quote(program)])


def designed_pool(key):
    """The demo's pool in the key, where the demo holds it (main's workerPool), or None."""
    for pool in (key or {}).get("pools", []):
        first = pool["places"][0]
        if pool.get("name") == "MainWorkerPool" and (first["function"], first["variable"]) == \
                ("main", "workerPool"):
            return pool
    return None


def run_demo(build_dir):
    """core-image demo BUILD_DIR; its exit status."""
    build_dir = os.path.realpath(build_dir)
    demo = os.path.join(build_dir, "app", "kel-demo")
    if not os.access(demo, os.X_OK):
        raise Failure(demo + " is not built")
    # A directory of its own also when two runs start in the same second.
    stamp = os.path.join(build_dir, "demo-run", time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(os.path.dirname(stamp), exist_ok=True)
    for run_dir in [stamp] + ["%s.%d" % (stamp, suffix) for suffix in range(1, 100)]:
        try:
            os.mkdir(run_dir)
            break
        except FileExistsError:
            continue
    else:
        raise Failure("cannot make a run directory %s.N" % stamp)
    print("kel-demo: " + demo)
    print("run directory: " + run_dir)

    notes, output = [], []
    run = Run(run_dir, demo, [], notes.append, output.append).write()
    expected, earliest, latest = DEMO_END
    ok = (run.status == "signal" and signal_name(run.signal) == expected and
          earliest <= (run.elapsed or 0) < latest)
    print("ended: %s, %s" % (run.ending(), "as designed" if ok else "NOT as designed"))
    lines = "".join(output).splitlines()
    if lines:
        print("the demo wrote:")
        print("\n".join("  " + line for line in lines))

    if run.core is None:
        print("core image: none was written")
        print("\n".join("  " + note for note in notes))
        print("  core_pattern: '%s'; ulimit -c: %s (hard limit %s)"
              % (read_core_pattern(), blocks(run.soft), blocks(run.hard)))
        print('  to get one: see docs/core-image.md, "No image written"')
        return 1
    how = "written by the kernel, core pattern '%s'" % run.pattern
    if run.method == "gdb":
        how = next((note for note in notes if "under gdb" in note or "through gdb" in note),
                   "written through gdb")
    sizes = [subprocess.run(["du", "-h"] + flags + ["--", run.core], stdout=subprocess.PIPE,
                            universal_newlines=True).stdout.split("\t")[0]
             for flags in (["--apparent-size"], [])]
    print("core image: " + run.core)
    print("  %s; %s apparent, %s on disk" % (how, sizes[0], sizes[1]))

    command = keyfile.printed_command(run.program, run.core)
    if shutil.which("gdb") is None:
        print("gdb is not installed (scripts/install-deps installs it); then open the image "
              "with:")
        print(command)
        return 1
    tables, key, errors = keyfile.read_image(run.program, run.core, tables=True)
    try:
        print("answer key: " + (keyfile.save_key(run.core, key) if key is not None
                                else "none was written"))
    except keyfile.NoKey as failure:
        print("answer key: none was written: %s" % failure)
        ok = False
    parsed = json.loads(key) if key is not None else None
    pool = designed_pool(parsed)
    if pool is not None and tables is not None:
        print("in the image (kel-pools, kel-threads):")
        print("\n".join("  " + line for line in tables.splitlines()))
        if (pool["limit"], pool["counts"], pool["finished_total"]) != \
                (10, {"running": 10, "pending": 0, "finished": 0}, 0):
            print("the pool is NOT as designed: limit 10 with ten threads running was expected")
            ok = False
    else:
        ok = False
        print("gdb did not show the demo's pool; it said:")
        for line in errors.splitlines():
            if not line.startswith(keyfile.GDB_NOISE):
                print("  " + line)
    if parsed is not None and not parsed["complete"]:
        ok = False
        print("the answer key is NOT complete:")
        print("\n".join("  " + line for line in keyfile.problem_lines(parsed)))
        warned = [line for line in errors.splitlines()
                  if "warning: " in line and not line.startswith("warning: Section")]
        if warned:
            print("gdb warned about the image:")
            print("\n".join("  " + line for line in warned))
    # The gdb command stays the last line: scripts take it from there.
    print(LLDB_OPEN_LINE if shutil.which(LLDB) else
          LLDB_OPEN_LINE.replace(",", " (scripts/install-deps installs it),", 1))
    print(printed_lldb_command(run.program, run.core, os.path.join(
        build_dir, "share", "kel", "lldb", "kel_lldb.py")))
    note = keyfile.xsave_note(run.core)
    if note:
        print(note)
    print(OPEN_LINE)
    print(command)
    return 0 if ok else 1
