# SPDX-License-Identifier: MIT
"""The answer key of a core image file, written through gdb: the command that opens the image
with the kel extension, one gdb session that prints the key (and the tables, when asked), and
the key's file beside the image, IMAGE.json, with what its status is to say.

A complete key is status 0; one that was written but is incomplete is KEY_INCOMPLETE, with
each of its problems on one line; where no key can be written at all, NoKey says why in one
line (NO_KEY)."""

import json
import os
import subprocess

from . import elf, model, render

KEY_INCOMPLETE, NO_KEY = 3, 4
MARKER = "@@core-image "
# The extension of these sources (or of the install that holds this package), for a program
# that loads none of its own: one not linked with kel::gdb, or with no kel in it, which the
# extension then says.
EXTENSION = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                         "kel_gdb.py")
# gdb's notes on the image that say nothing of why it wrote no key.
GDB_NOISE = ("[New LWP", "warning: Section")


class NoKey(Exception):
    """No answer key could be written; the message says why, in one line."""


def quote(word):
    """word as one word of a POSIX shell."""
    return "'" + word.replace("'", "'\\''") + "'"


def gdb_command(program, core):
    """The command that opens the image with the kel extension: gdb runs the loader that a
    program linked with kel::gdb carries once the program's directory (both, for a symbolic
    link) is on its auto-load safe path."""
    safe = [os.path.dirname(program)]
    real = os.path.dirname(os.path.realpath(program))
    safe += [real] if real != safe[0] else []
    return ["gdb", "-iex", "add-auto-load-safe-path " + ":".join(safe), program, core]


def printed_command(program, core):
    """gdb_command() as a shell reads it, each word after -iex quoted."""
    command = gdb_command(program, core)
    return " ".join(command[:2] + [quote(word) for word in command[2:]])


def gdb_major():
    """The major version of the gdb on PATH, or None."""
    try:
        said = subprocess.run(["gdb", "--version"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True, errors="replace", check=False).stdout
    except OSError:
        return None
    first = said.splitlines()[0] if said else ""
    words = [word for word in first.split() if word[:1].isdigit()]
    return int(words[-1].split(".")[0]) if words and words[-1].split(".")[0].isdigit() else None


def xsave_note(core):
    """What to say before the gdb command of an image for which gdb 13 warns once for each
    thread that a section of the image is too small (elf.short_xsave_notes), or None. gdb
    has no setting that silences the warning."""
    threads = elf.short_xsave_notes(core)
    major = gdb_major() if threads else None
    if not threads or major is None or major >= 14:
        return None
    return ("note: gdb %d warns \"Section `.reg-xstate/N' in core file too small\" for the %d "
            "threads of this image: this processor lays out the AVX registers otherwise than "
            "gdb %d knows, so it shows none of them; the stacks, kel-pools and kel-threads are "
            "not affected" % (major, threads, major))


def read_image(program, core, tables):
    """(tables, key, gdb's errors) of the image, read in one gdb session through the command
    gdb_command() gives: the key's text always, kel-pools and kel-threads when asked. A part
    that gdb did not print is None. For the key alone, a program that loads no extension
    gets EXTENSION."""
    sections = [("tables", ["kel-pools", "kel-threads"] if tables else []),
                ("key", ["kel-pools -json"])]
    command = gdb_command(program, core)
    words = [] if tables else [
        "-ex", "python gdb.convenience_variable('kel_gdb_extension') is None and "
        "gdb.execute('source ' + %r)" % os.path.normpath(EXTENSION)]
    words += [word for name, part in sections
              for word in ["-ex", "echo \\n%s%s\\n" % (MARKER, name)] +
              [word for item in part for word in ("-ex", item)]]
    result = subprocess.run(command[:1] + ["-batch"] + words + command[1:],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, errors="replace")
    found = dict(part.partition("\n")[::2] for part in result.stdout.split("\n" + MARKER)[1:])
    key = found.get("key", "").strip("\n") + "\n"
    try:
        json.loads(key)
    except ValueError:
        key = None
    text = found.get("tables", "").strip("\n")
    return (text or None) if tables else None, key, result.stderr


def checked_key(program, core, key, errors):
    """The parsed key, or NoKey saying why there is none."""
    if key is None:
        said = [line for line in errors.splitlines() if line.strip() and
                not line.startswith(GDB_NOISE)]
        # What the file itself shows, where gdb could not take it for an image at all.
        try:
            problems, _ = elf.check_image(core, program)
        except Exception:  # pylint: disable=broad-except
            problems = []  # the reason stays gdb's
        raise NoKey("; ".join(["gdb wrote no answer key for %s: %s" % (
            core, said[-1] if said else "it said nothing")] + [
                problem.detail for problem in problems if problem.what == "truncated"]))
    parsed = json.loads(key)
    if any(problem["what"] == "no-kel" for problem in parsed["problems"]):
        raise NoKey("%s has no kel in it (no debug information for %s)"
                    % (program, model.THREAD_TYPE))
    return parsed


def save_key(core, key):
    """Writes the key as CORE.json; its path. NoKey where the file cannot be written (a
    directory of that name, a full disk, no permission), with nothing left half written."""
    path = core + ".json"
    partial = "%s.%d.partial" % (path, os.getpid())
    try:
        with open(partial, "w", encoding="utf-8") as out:
            out.write(key)
        os.replace(partial, path)
    except OSError as error:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise NoKey("cannot write %s: %s" % (path, error.strerror or error)) from None
    return path


def write_key(program, core):
    """Writes the answer key of the image beside it, as CORE.json; returns its path and
    the key. Raises NoKey where there can be none."""
    reason = elf.image_error(core)
    if reason is not None:
        raise NoKey(reason)
    if not os.path.isfile(program):
        raise NoKey("no such program: " + program)
    _, key, errors = read_image(program, core, tables=False)
    parsed = checked_key(program, core, key, errors)
    return save_key(core, key), parsed


def problem_text(problem):
    """One problem of a parsed key as the tables and the status lines say it, on one line."""
    return render.shown("%s: %s%s" % (problem["what"], problem["detail"],
                                      " (%s)" % problem["where"] if "where" in problem else ""))


def problem_lines(key):
    """One line for each problem of an incomplete key."""
    return ["incomplete key: " + problem_text(problem) for problem in key["problems"]]


def key_status(key, say):
    """Says each problem of the key; its exit status."""
    for line in problem_lines(key):
        say(line)
    return 0 if key["complete"] else KEY_INCOMPLETE
