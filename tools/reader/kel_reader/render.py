# SPDX-License-Identifier: MIT
"""What the front ends show of a reading, written once for every debugger: the two tables,
the answer key, the commands' help, the text of a kel::Exception, and the one reading kept
per stop."""

import json

from .model import POOL_STATES, POOL_TYPE
from .records import key_of

KEY_SCHEMA = "kel-answer-key"
KEY_VERSION = 4

LOCATION_RULE = """\
A thread's location is the innermost frame of the program's own code: a function with
debug information that is not one of the kel libraries (their namespace kel and their
source files), of Boost, or of the C and C++ runtime, and not inlined from a system
header. It is shown as file:line, the file relative to the directory of the program's
main() source, and with it the function and the one it was calling. A thread with no
such frame shows its innermost frame with a name instead, with the library that holds it."""

KEY_HELP = """

With -json, prints the whole answer key instead: the process, every thread with its
frames, and every pool, as one JSON document (the same with either command; its schema
is documented in docs/core-image.md).

Reads memory only, so it works on a core image as well as on a live process."""

# The help of the commands, given the debugger's words for what it reads ("inferior",
# "process") and, for kel-threads, for its numbers of threads.
THREADS_HELP = """List the threads of the %s with the kel thread objects they run.

Usage: kel-threads [-json]

One line per thread: %s, the LWP, the id and dynamic type of the thread
object it runs, or for a worker of a pool the job it runs ("(worker, idle)" while it waits
for one; "-" and "(not a thread object)" for the others), its location, and the function
there with the one it was calling.

""" + LOCATION_RULE + KEY_HELP

POOLS_HELP = """List every kel::thread::BoostThreadPool of the %s.

Usage: kel-pools [-json]

A pool is found when a frame of any thread holds it (a local variable or an argument, by
value, through a pointer or by reference), when it has static storage, and wherever else
the process keeps it: a search of all writable memory for the pool's vtable finds it in a
member of an object, on the heap or in a function-local static, named by the variable or
static that holds it (a member path, or a pointer to it or to its holder) where one does;
each pool is listed once. For each: its name, where it was found (thread, function,
variable; a holder by value first, the others on "also" lines), its limit, how many threads are running,
pending and finished, its finished total, and one line per thread object it holds: the
collection, the object's id and dynamic type, and the LWP of the thread that runs it
("starting" for a running one whose thread has not reached its thread main yet). A pool
that has run jobs lists its workers last, one line each: the LWP of the worker's thread and
the id of the job it runs, or its state ("idle"). After the pools, one line for each thread
object the search finds outside any pool that no thread runs.""" + KEY_HELP


def help_text(command, reads, numbers):
    """The help of kel-threads or kel-pools in a debugger that reads an "inferior" or a
    "process" and numbers threads by its numbers."""
    return THREADS_HELP % (reads, numbers) if command == "kel-threads" else POOLS_HELP % reads


# --- Text as the tables show it ----------------------------------------------------------

# Characters that end a line for some reader of the text (str.splitlines() among them).
LINE_BREAKS = "\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"
ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def shown(text):
    """text as one line of a table, every byte of it said: a backslash, a line break, any
    other control character and a NUL escaped as in C (\\n, \\x00), a byte that is not
    UTF-8 (model.text_of) as \\xXX, a line or paragraph separator as \\uXXXX."""
    if text is None:
        return "??"
    out = []
    for char in text:
        code = ord(char)
        if char in ESCAPES:
            out.append(ESCAPES[char])
        elif 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        elif code < 0x20 or 0x7F <= code < 0xA0:
            out.append("\\x%02x" % code)
        elif char in LINE_BREAKS or 0xD800 <= code <= 0xDFFF:
            out.append("\\u%04x" % code)
        else:
            out.append(char)
    return "".join(out)


def quoted(text):
    """text shown() in double quotes, a double quote in it escaped."""
    return '"%s"' % shown(text).replace('"', '\\"')


# --- The key -------------------------------------------------------------------------------


def _json(value, indent=""):
    """JSON text with an object or array of plain values on one line and everything else
    spread out, so that each frame, place and thread object of the key is one line."""
    if isinstance(value, (dict, list)) and value:
        items = list(value.items() if isinstance(value, dict) else enumerate(value))
        if any(isinstance(item, (dict, list)) and item for _, item in items):
            inner = indent + "  "
            parts = [inner + (json.dumps(name) + ": " if isinstance(value, dict) else "") +
                     _json(item, inner) for name, item in items]
            brackets = "{}" if isinstance(value, dict) else "[]"
            return brackets[0] + "\n" + ",\n".join(parts) + "\n" + indent + brackets[1]
    return json.dumps(value)


def render_key(reading):
    return _json(dict({"schema": KEY_SCHEMA, "version": KEY_VERSION}, **key_of(reading))) + "\n"


# --- The tables ----------------------------------------------------------------------------


def problem_lines(reading):
    """The lines both tables begin with: one for each problem of the reading."""
    return ["kel: problem: " + shown(problem.text()) for problem in reading.problems]


def render_threads(reading):
    row = "%-4s %-8s %-4s %-22s  %-20s  %s\n"
    lines = [line + "\n" for line in problem_lines(reading)]
    lines.append(row % ("#", "LWP", "id", "type", "location", "function"))
    for thread in reading.threads:
        held, worker = thread.object, thread.worker
        if held is None and worker is not None:
            thread_id, type_name = (("?", "(worker not readable)") if worker.error is not None
                                    else ("-", "(worker, %s)" % worker.state))
        elif held is None:
            thread_id, type_name = "-", "(not a thread object)"
        elif held.id is None:
            thread_id, type_name = "?", "(thread object not readable)"
        else:
            thread_id, type_name = str(held.id), shown(held.type)
        located = thread.location
        if located is None:
            location, function = "??", "(no frame with a name)"
        else:
            frame = thread.frames[located.level]
            location = ("%s:%d" % (shown(located.file), located.line) if located.line
                        else shown(frame.library))
            function = shown(located.function)
            if located.calling:
                function += ", calling " + shown(located.calling)
        if thread.error is not None:
            function += " [not read whole: %s]" % shown(thread.error)
        lines.append(row % (thread.number, thread.lwp, thread_id, type_name, location,
                            function))
    return "".join(lines)


def _place_text(place, address=None):
    if place.storage == "memory":
        return "memory at %s, which no variable or static storage names" % address
    where = ("static storage" if place.storage == "static" else
             "thread %d (LWP %d), %s" % (place.thread, place.lwp, shown(place.function)))
    return "%s, variable %s (%s)" % (where, shown(place.variable), place.how)


# What a pool's thread object without a thread in its thread main is doing, by collection:
# a running one's thread has not reached its thread main yet (the pool counts it running
# before it starts it, and moves it to finished before that main returns).
NOT_IN_MAIN = {"pending": "not started", "running": "starting", "finished": "ended"}


def _free_lines(reading):
    """One line for each thread object outside any pool that no thread runs."""
    lines = []
    for entry in reading.objects:
        if entry.error is not None:
            lines.append("thread object at %s, in no pool: unreadable (%s)"
                         % (entry.address, shown(entry.error)))
        else:
            lines.append("thread object at %s, in no pool: id %d %s, %s" % (
                entry.address, entry.id, shown(entry.type),
                "joined" if entry.joined else "started" if entry.started else "not started"))
    return lines


def render_pools(reading):
    lines = problem_lines(reading)
    if not reading.pools:
        # "No pool" is a fact only where everything was read.
        return "\n".join(lines + ["kel-pools: no %s in the frames of the %d threads, in "
                                  "static storage or anywhere in writable memory%s"
                                  % (POOL_TYPE, len(reading.threads), "" if reading.complete
                                     else " as far as they could be read")] +
                         _free_lines(reading)) + "\n"
    # Which thread runs an object is known only where every thread's object is.
    objects_known = not any((thread.object is not None and thread.object.error is not None) or
                            (thread.worker is not None and thread.worker.error is not None)
                            for thread in reading.threads)
    for pool in reading.pools:
        places = pool.places
        if pool.error is not None:
            lines.append("pool at %s: %s: unreadable (%s)" % (pool.address,
                                                               _place_text(places[0],
                                                                           pool.address),
                                                               shown(pool.error)))
            continue
        lines.append("pool %s: %s" % (quoted(pool.name), _place_text(places[0], pool.address)))
        lines += ["  also " + _place_text(place) for place in places[1:]]
        lines.append("  limit %s; %s; finished total %d" % (
            "none" if pool.limit == 0 else pool.limit,
            ", ".join("%s %d" % (state, pool.counts[state]) for state in POOL_STATES),
            pool.finished_total))
        for entry in pool.threads:
            if entry.error is not None:
                lines.append("  %-9s unreadable thread object at %s (%s)"
                             % (entry.state, entry.address, shown(entry.error)))
                continue
            if entry.id is None:
                lines.append("  %-9s null" % entry.state)
                continue
            runs = ("LWP %d" % entry.lwp if entry.lwp is not None
                    else NOT_IN_MAIN[entry.state] if objects_known else "LWP not known")
            lines.append("  %-9s id %-4d %-22s %s" % (entry.state, entry.id, shown(entry.type),
                                                      runs))
        lines += _worker_lines(pool, objects_known)
    return "\n".join(lines + _free_lines(reading)) + "\n"


def _worker_lines(pool, objects_known):
    """The lines of a pool's workers: the LWP of each and the job it runs, or its state."""
    if pool.workers_error is not None:
        return ["  workers   unreadable (%s)" % shown(pool.workers_error)]
    lines = []
    for worker in pool.workers or []:
        if worker.error is not None:
            lines.append("  worker    unreadable at %s (%s)" % (worker.address,
                                                               shown(worker.error)))
            continue
        runs = ("LWP %d" % worker.lwp if worker.lwp is not None
                else "no thread" if objects_known else "LWP not known")
        does = "runs id %d" % worker.job if worker.state == "running" else worker.state
        lines.append("  worker    %-12s %s" % (runs, does))
    return lines


RENDERINGS = {"kel-pools": render_pools, "kel-threads": render_threads}


# --- The commands --------------------------------------------------------------------------


def wants_key(command, words):
    """Whether the words given to a table command ask for the key instead. Options are gdb's
    style, taken alike by both debuggers: a dash and any unique prefix of the name, "--" ends
    them. Raises ValueError with the usage line for any other word."""
    as_key = False
    for word in words:
        if word == "--":
            break
        if not (len(word) > 1 and ("-json".startswith(word) or word == "--json")):
            raise ValueError("%s: unknown argument %s; usage: %s [-json]" % (command, word,
                                                                             command))
        as_key = True
    return as_key


def command_output(command, words, reading):
    """What kel-pools or kel-threads prints for these words, given reading() that returns
    the reading of this stop. Raises ValueError for words it does not take."""
    as_key = wants_key(command, words)
    read = reading()
    return render_key(read) if as_key else RENDERINGS[command](read)


class ReadingCache:
    """The one reading of the last stop read, so that the tables and the key of one stop
    come from one reading and cannot disagree. A stop is whatever the front end names it
    by; forget() drops the reading where the process may have changed."""

    def __init__(self):
        self.stop = self.reading = None

    def get(self, stop, read):
        if self.reading is None or self.stop != stop:
            self.forget()
            self.reading = read()
            self.stop = stop
        return self.reading

    def forget(self, *_):
        self.stop = self.reading = None


# --- A kel::Exception ----------------------------------------------------------------------

# The part of a record's file from which kel::Exception's str() shows it.
REPOSITORY_MARKER = "KELVORN"


def _relative_file(path):
    position = path.find(REPOSITORY_MARKER)
    return path if position < 0 else path[position:]


def exception_text(kind, records):
    """A kel::Exception as its printer shows it: the kind, the number of records and the
    chain as its str() renders it."""
    text = "".join("%s [File: %s, Line: %d]\n    %s\n" % (
        shown(record.what), shown(_relative_file(record.file)), record.line,
        shown(record.message)) for record in records)
    header = "%s, %d record%s" % (shown(kind), len(records), "" if len(records) == 1 else "s")
    # gdb ends the printed value with its own line end.
    return header + (":\n" + text.rstrip("\n") if text else "")
