# SPDX-License-Identifier: MIT
# kel_gdb.py - gdb support for programs built on the kel libraries.
#
# A program linked with kel::gdb asks gdb to load this file, which gdb does once the program's
# directory is on its auto-load safe path (gdb -iex "add-auto-load-safe-path DIR" ...); any
# session can also load it by hand:
#
#   (gdb) source PREFIX/share/kel/gdb/kel_gdb.py    # or tools/gdb/kel_gdb.py of the sources
#   (gdb) kel-pools                 # every pool of the inferior, with its threads
#   (gdb) kel-threads               # one line per thread, placed in the program's own code
#   (gdb) kel-frame main            # select a frame by its function, then print what it holds:
#   (gdb) print workerPool          #   a kel::thread::BoostThreadPool
#   (gdb) print *this               #   a kel::thread::BoostThread or a class derived from it
#   (gdb) print exception           #   a kel::Exception of any kind: its chain as text
#
# Everything here reads memory only; nothing calls a function in the inferior, so it works
# on a core image as well as on a live process. The containers of libstdc++ (std::set,
# std::deque, std::list, std::string, std::atomic) and boost::scoped_ptr are read through
# gdb's own libstdc++ printers where those are loaded, and from their fields otherwise.
#
# Loading this file again replaces what an earlier load registered.

import json
import re
import signal

import gdb
import gdb.printing

THREAD_TYPE = "kel::thread::BoostThread"
POOL_TYPE = "kel::thread::BoostThreadPool"
EXCEPTION_TYPE = "kel::Exception"
THREAD_MAIN = "kel::thread::BoostThread::main"
REPOSITORY_MARKER = "KELVORN"

# Frames of these routines end the process; a thread inside one of them is reported there.
PROCESS_END_FUNCTIONS = ("abort", "__GI_abort", "__libc_abort")
# Bounds for reading from an image whose memory may be damaged or not yet initialised: a
# container longer than this, or a longer string, is reported as unreadable or cut short.
MAX_ELEMENTS = 100000
MAX_STRING = 4096
# Lambdas, and templates instantiated for them, as the compilers name them: GCC
# "...::<lambda()>" or a bare "operator()", Clang "...::$_2" or "'lambda'".
LAMBDA_NAME = re.compile(r"<lambda|\$_\d+|'lambda|^operator\(\)$")


# --- Reading values from their fields ---------------------------------------------------


def _plain_type(gdb_type):
    return gdb_type.strip_typedefs().unqualified()


def _type_name(gdb_type):
    return _plain_type(gdb_type).tag or str(_plain_type(gdb_type))


def _base_fields(gdb_type):
    return [field for field in _plain_type(gdb_type).fields() if field.is_base_class]


def _derives_from(gdb_type, base_name):
    """True when gdb_type is base_name or has it among its (indirect) base classes."""
    gdb_type = _plain_type(gdb_type)
    if gdb_type.code != gdb.TYPE_CODE_STRUCT:
        return False
    if gdb_type.tag == base_name:
        return True
    return any(_derives_from(field.type, base_name) for field in _base_fields(gdb_type))


def _as_base(value, base_name):
    """The base_name part of value, found by walking its base classes."""
    if _plain_type(value.type).tag == base_name:
        return value
    for field in _base_fields(value.type):
        if _derives_from(field.type, base_name):
            return _as_base(value[field], base_name)
    raise gdb.GdbError("%s is not derived from %s" % (_type_name(value.type), base_name))


def _as_dynamic_type(value):
    """value seen as its complete object, typed by the vtable it points to."""
    try:
        dynamic = _plain_type(value.dynamic_type)
        if dynamic != _plain_type(value.type) and value.address is not None:
            return value.address.cast(dynamic.pointer()).dereference()
    except gdb.error:
        pass
    return value


def _dynamic_type_name(value):
    try:
        return _type_name(value.dynamic_type)
    except gdb.error:
        return _type_name(value.type)


def _find_member(value, name):
    """value[name], also where name sits in a base class or a nested member (libstdc++
    keeps the payload of std::atomic in base classes that changed between releases)."""
    gdb_type = _plain_type(value.type)
    if gdb_type.code != gdb.TYPE_CODE_STRUCT:
        return None
    for field in gdb_type.fields():
        if field.name == name:
            return value[field]
    for field in gdb_type.fields():
        if _plain_type(field.type).code == gdb.TYPE_CODE_STRUCT:
            found = _find_member(value[field], name)
            if found is not None:
                return found
    return None


def _atomic(value):
    """The value held by a std::atomic<T>."""
    held = _find_member(value, "_M_i")
    if held is None:
        raise gdb.GdbError("cannot read the std::atomic of type %s" % value.type)
    return held


def _string(value):
    """A std::string as a Python str."""
    length = int(value["_M_string_length"])
    if length == 0:
        return ""
    data = value["_M_dataplus"]["_M_p"]
    memory = gdb.selected_inferior().read_memory(data, min(length, MAX_STRING))
    text = bytes(memory).decode("utf-8", errors="replace")
    return text if length <= MAX_STRING else text + "..."


def _check_length(count, what):
    if count > MAX_ELEMENTS:
        raise gdb.GdbError("the %s holds more than %d elements; it looks damaged"
                           % (what, MAX_ELEMENTS))


def _library_children(value):
    """The element values of a container as gdb's libstdc++ printer lists them, or None
    when no such printer is loaded or it cannot read this one."""
    try:
        printer = gdb.default_visualizer(value)
    except gdb.error:
        return None
    if printer is None or not hasattr(printer, "children"):
        return None
    try:
        return [child for _, child in printer.children()]
    except Exception:  # pylint: disable=broad-except
        # Those printers parse type names in the current frame's language, which fails in
        # a C frame such as abort's; the fields are read directly then.
        return None


def _node_payload(node, element_type):
    """The element stored in a libstdc++ list or tree node: the storage follows the node's
    link part (the type node points to), aligned for the element."""
    base_size = node.type.strip_typedefs().target().sizeof
    alignment = element_type.alignof if hasattr(element_type, "alignof") else element_type.sizeof
    offset = (base_size + alignment - 1) // alignment * alignment
    address = int(node) + offset
    return gdb.Value(address).cast(element_type.pointer()).dereference()


def _set_elements(value):
    """The elements of a std::set, in the set's order."""
    elements = _library_children(value)
    if elements is not None:
        return elements
    element_type = value.type.strip_typedefs().template_argument(0)
    impl = value["_M_t"]["_M_impl"]
    header = impl["_M_header"]
    count = int(impl["_M_node_count"])
    _check_length(count, "std::set")
    node = header["_M_left"]
    result = []
    for _ in range(count):
        result.append(_node_payload(node, element_type))
        # In-order successor in a red-black tree.
        if int(node["_M_right"]) != 0:
            node = node["_M_right"]
            while int(node["_M_left"]) != 0:
                node = node["_M_left"]
        else:
            parent = node["_M_parent"]
            while int(node) == int(parent["_M_right"]):
                node = parent
                parent = parent["_M_parent"]
            if int(node["_M_right"]) != int(parent):
                node = parent
    return result


def _deque_elements(value):
    """The elements of a std::deque, front first."""
    elements = _library_children(value)
    if elements is not None:
        return elements
    start = value["_M_impl"]["_M_start"]
    finish = value["_M_impl"]["_M_finish"]
    per_node = int(start["_M_last"] - start["_M_first"])
    current, last, node = start["_M_cur"], start["_M_last"], start["_M_node"]
    result = []
    while int(current) != int(finish["_M_cur"]):
        result.append(current.dereference())
        _check_length(len(result), "std::deque")
        current += 1
        if int(current) == int(last):
            node += 1
            current = node.dereference()
            last = current + per_node
    return result


def _list_elements(value):
    """The elements of a std::list, front first."""
    elements = _library_children(value)
    if elements is not None:
        return elements
    element_type = value.type.strip_typedefs().template_argument(0)
    head = value["_M_impl"]["_M_node"]
    head_address = int(head.address)
    node = head["_M_next"]
    result = []
    while int(node) != head_address:
        result.append(_node_payload(node, element_type))
        _check_length(len(result), "std::list")
        node = node["_M_next"]
    return result


def _scoped_ptr(value):
    """The pointer held by a boost::scoped_ptr."""
    return value["px"]


# --- The kel types ----------------------------------------------------------------------


def _thread_state(thread):
    """id, stop flag, started and joined of the BoostThread part of thread."""
    base = _as_base(thread, THREAD_TYPE)
    return {
        "id": int(base["m_threadId"]),
        "stop": bool(_atomic(base["m_stopFlag"])),
        "started": int(_scoped_ptr(base["m_thread"])) != 0,
        "joined": bool(base["m_joined"]),
    }


def _entry_summary(entry):
    """One entry of a pool, as its printer shows it: the thread object's dynamic type, id
    and state."""
    if entry["id"] is None:
        return "null"
    return "%s {id = %d, stop = %s, started = %s, joined = %s}" % (
        entry["type"], entry["id"], _flag(entry["stop_flag"]), _flag(entry["started"]),
        _flag(entry["joined"]))


def _quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def _flag(flag):
    return "true" if flag else "false"


def _relative_file(path):
    position = path.find(REPOSITORY_MARKER)
    return path if position < 0 else path[position:]


def exception_text(exception):
    """The chain of a kel::Exception as its str() renders it."""
    chain = _as_base(exception, EXCEPTION_TYPE)["m_list"]
    lines = []
    for record in _list_elements(chain):
        lines.append("%s [File: %s, Line: %d]\n" % (
            _string(record["m_what"]), _relative_file(_string(record["m_file"])),
            int(record["m_line"])))
        lines.append("    %s\n" % _string(record["m_msg"]))
    return "".join(lines)


class ExceptionPrinter:
    """kel::Exception and its kinds: the kind, the number of records and the chain as text."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        chain = _as_base(self.value, EXCEPTION_TYPE)["m_list"]
        records = len(_list_elements(chain))
        text = exception_text(self.value)
        header = "%s, %d record%s" % (_dynamic_type_name(self.value), records,
                                     "" if records == 1 else "s")
        # gdb ends the printed value with its own line end.
        return header + (":\n" + text.rstrip("\n") if text else "")


class ThreadPrinter:
    """kel::thread::BoostThread and every class derived from it: id, stop flag, started,
    joined, then the fields of the derived classes. A value typed as a base class is shown
    as its dynamic type, with that type's fields."""

    def __init__(self, value):
        self.value = _as_dynamic_type(value)

    def to_string(self):
        return _dynamic_type_name(self.value)

    def children(self):
        state = _thread_state(self.value)
        yield "id", state["id"]
        for name in ("stop", "started", "joined"):
            yield name, _flag(state[name])
        for name, field_value in _derived_fields(self.value):
            yield name, field_value


def _derived_fields(value):
    """The fields of the classes between value's type and BoostThread, most derived last."""
    gdb_type = _plain_type(value.type)
    if gdb_type.tag == THREAD_TYPE:
        return []
    fields = []
    for field in gdb_type.fields():
        if field.is_base_class:
            if _derives_from(field.type, THREAD_TYPE):
                fields = _derived_fields(value[field]) + fields
        elif not field.artificial and not _is_static(field):
            fields.append((field.name, value[field]))
    return fields


def _is_static(field):
    return not hasattr(field, "bitpos")


class PoolPrinter:
    """kel::thread::BoostThreadPool: identifier, limit, shutdown flag, finished total, then
    the running (by id), pending and finished threads (each queue in its order), as
    read_pool reads them."""

    def __init__(self, value):
        self.value = _as_base(value, POOL_TYPE)
        self._facts = None

    def facts(self):
        if self._facts is None:
            self._facts = read_pool(self.value)
        return self._facts

    def to_string(self):
        return "%s %s" % (POOL_TYPE, _quoted(self.facts()["name"]))

    def children(self):
        facts = self.facts()
        yield "identifier", _quoted(facts["name"])
        yield "limit", "no limit" if facts["limit"] == 0 else str(facts["limit"])
        yield "shutdown", _flag(facts["shutdown"])
        yield "finished total", facts["finished_total"]
        for state in POOL_STATES:
            entries = [entry for entry in facts["threads"] if entry["state"] == state]
            yield state, "%d thread%s" % (len(entries), "" if len(entries) == 1 else "s")
            for index, entry in enumerate(entries):
                yield "%s[%d]" % (state, index), _entry_summary(entry)


# --- A pool, read in one place ------------------------------------------------------------

# The collections of a pool, in the order every view of it lists them.
POOL_STATES = ("running", "pending", "finished")


def _hex(address):
    return "0x%x" % address


def _object_address(thread_object):
    return int(_as_base(thread_object, THREAD_TYPE).address)


def _pool_entry(state, pointer):
    """One thread object a pool holds: its collection, id, dynamic type, address and flags.
    The LWP that runs it is filled in by whoever knows the threads."""
    entry = {"state": state, "id": None, "type": None, "address": _hex(int(pointer)),
             "stop_flag": None, "started": None, "joined": None, "lwp": None}
    if int(pointer) != 0:
        thread = _as_dynamic_type(pointer.dereference())
        flags = _thread_state(thread)
        entry.update(id=flags["id"], type=_dynamic_type_name(thread),
                     address=_hex(_object_address(thread)), stop_flag=flags["stop"],
                     started=flags["started"], joined=flags["joined"])
    return entry


def read_pool(pool):
    """The facts of one pool, read from its fields: name, address, limit (0 for none),
    shutdown flag, finished total, counts, and its thread objects, the running ones by id
    (a std::set of pointers has no other meaningful order), the pending and finished ones
    in the order of their queues."""
    collections = {"running": _set_elements(pool["m_runningThreads"]),
                   "pending": _deque_elements(pool["m_pendingThreads"]),
                   "finished": _deque_elements(pool["m_finishedThreads"])}
    threads = []
    for state in POOL_STATES:
        entries = [_pool_entry(state, pointer) for pointer in collections[state]]
        if state == "running":
            entries.sort(key=lambda entry: -1 if entry["id"] is None else entry["id"])
        threads += entries
    return {"name": _string(pool["m_identifier"]), "address": _hex(int(pool.address)),
            "limit": int(_atomic(pool["m_maximumRunningThreads"])),
            "shutdown": bool(pool["m_shutdownFlag"]),
            "finished_total": int(_atomic(pool["m_finishedThreadsTotal"])),
            "counts": {state: len(collections[state]) for state in POOL_STATES},
            "threads": threads}


def _lookup_printer(value):
    gdb_type = _plain_type(value.type)
    if gdb_type.code != gdb.TYPE_CODE_STRUCT or gdb_type.tag is None:
        return None
    for base_name, printer in ((POOL_TYPE, PoolPrinter), (THREAD_TYPE, ThreadPrinter),
                               (EXCEPTION_TYPE, ExceptionPrinter)):
        if _derives_from(gdb_type, base_name):
            return printer(value)
    return None


class KelPrinters(gdb.printing.PrettyPrinter):
    """The printers of the kel libraries, matched by base class so that derived classes are
    printed too."""

    def __init__(self):
        super().__init__("kel")

    def __call__(self, value):
        if not self.enabled:
            return None
        try:
            return _lookup_printer(value)
        except gdb.error:
            return None


# --- Where a thread is: the one location rule -------------------------------------------

# The program's own code is what is left once these are taken away: the functions of the kel
# libraries and of Boost and the C and C++ runtime (by namespace, by the library they were
# loaded from, by the system headers they were inlined from), the files of kel's own sources
# (a lambda inside a kel function carries no namespace in its name), and code without debug
# information.
LIBRARY_NAMESPACES = ("kel::", "boost::", "std::", "__gnu_cxx::", "__cxxabiv1::")
LIBRARY_OBJFILES = re.compile(
    r"^(libkel_|libboost_|libc\.so|libc-|libstdc\+\+|libgcc_s|libm\.so|libpthread|ld-linux|"
    r"linux-vdso)")
SYSTEM_SOURCE_DIRS = ("/usr/include/", "/usr/lib/")
LOCATION_RULE = """\
A thread's location is the innermost frame of the program's own code: a function with
debug information that is not one of the kel libraries (their namespace kel and their
source files), of Boost, or of the C and C++ runtime, and not inlined from a system
header. It is shown as file:line, the file relative to the directory of the program's
main() source, and with it the function and the one it was calling. A thread with no
such frame shows its innermost frame with a name instead."""


def _objfile_name(function):
    objfile = function.symtab.objfile if function.symtab else None
    if objfile is None:
        return ""
    owner = objfile.owner if getattr(objfile, "owner", None) is not None else objfile
    return (owner.filename or "").rsplit("/", 1)[-1]


def _frame_function_name(frame):
    return frame.name() or ""


def _short_name(name):
    return "abort" if name in PROCESS_END_FUNCTIONS else name


def _source_root():
    """The directory of the source file that defines main(), or None."""
    try:
        symbol = gdb.lookup_global_symbol("main")
        if symbol is not None and symbol.symtab is not None:
            return symbol.symtab.fullname().rsplit("/", 1)[0] + "/"
    except (RuntimeError, gdb.error):
        pass
    return None


def _read_frame(frame, level):
    """What the key tells of one frame; the keys that start with "_" serve the location
    rule and stay out of the key."""
    name = frame.name()
    function = frame.function()
    sal = frame.find_sal()
    path = None
    if sal.symtab is not None:
        try:
            path = sal.symtab.fullname()
        except (RuntimeError, gdb.error):
            path = sal.symtab.filename
    library = _objfile_name(function) if function is not None else ""
    if not library:
        solib = gdb.solib_name(frame.pc())
        library = solib.rsplit("/", 1)[-1] if solib else None
    candidate = (function is not None and bool(name) and
                 not name.startswith(LIBRARY_NAMESPACES) and
                 not LIBRARY_OBJFILES.match(library or "") and
                 path is not None and not path.startswith(SYSTEM_SOURCE_DIRS))
    return {"level": level, "pc": _hex(frame.pc()), "function": name or None,
            "file": sal.symtab.filename if sal.symtab is not None else None,
            "line": sal.line or None, "library": library,
            "inlined": frame.type() == gdb.INLINE_FRAME,
            "_path": path, "_candidate": candidate}


def _thread_object(frame):
    """The thread object whose thread main runs in frame: `this` there or, where it was
    optimized away, in the frames it called; None when it is nowhere readable."""
    while frame is not None:
        try:
            this = frame.read_var("this")
            if not this.is_optimized_out and _derives_from(this.type.target(), THREAD_TYPE):
                return this.dereference()
        except (ValueError, gdb.error):
            pass
        frame = frame.newer()
    return None


def _object_facts(thread_object):
    """id, dynamic type and address of a thread object; all None when it is not readable."""
    if thread_object is None:
        return {"id": None, "type": None, "address": None}
    try:
        thread_object = _as_dynamic_type(thread_object)
        return {"id": _thread_state(thread_object)["id"],
                "type": _dynamic_type_name(thread_object),
                "address": _hex(_object_address(thread_object))}
    except (gdb.error, gdb.MemoryError):
        return {"id": None, "type": None, "address": None}


def _locate(frames, kel_files, root):
    """The location of a thread whose frames these are, by LOCATION_RULE."""
    def place(frame, calling):
        line = frame["line"]
        path = frame["_path"]
        if line and root and path.startswith(root):
            path = path[len(root):]
        return {"level": frame["level"], "function": frame["function"], "calling": calling,
                "file": path if line else None, "line": line}

    for frame in frames:
        if frame["_candidate"] and frame["_path"] not in kel_files:
            # The named function it was calling: the nearest newer frame that is no lambda.
            calling = None
            for callee in reversed(frames[:frame["level"]]):
                name = _short_name(callee["function"] or "")
                if name and not LAMBDA_NAME.search(name):
                    calling = name
                    break
            return place(frame, calling)
    for frame in frames:
        if frame["function"]:
            located = place(frame, None)
            located["function"] = _short_name(frame["function"])
            return located
    return None


# --- The inferior, read once per stop ----------------------------------------------------


def _frame_variables(frame):
    """(name, value) of the locals and arguments that frame holds, innermost scope first."""
    try:
        block = frame.block()
    except RuntimeError:
        return
    while block is not None:
        for symbol in block:
            if symbol.is_argument or symbol.is_variable:
                try:
                    yield symbol.name, symbol.value(frame)
                except (gdb.error, RuntimeError, TypeError):
                    pass
        if block.function is not None:
            return
        block = block.superblock


def _held_pool(value):
    """(pool, how) when value is a pool (or a class derived from one), a pointer to one or a
    reference to one; None otherwise and for null pointers."""
    try:
        gdb_type = _plain_type(value.type)
        how = "by value"
        if gdb_type.code in (gdb.TYPE_CODE_REF, gdb.TYPE_CODE_RVALUE_REF):
            value, how = value.referenced_value(), "by reference"
        elif gdb_type.code == gdb.TYPE_CODE_PTR:
            if not _derives_from(gdb_type.target(), POOL_TYPE) or int(value) == 0:
                return None
            value, how = value.dereference(), "through a pointer"
        if not _derives_from(value.type, POOL_TYPE):
            return None
        return _as_base(value, POOL_TYPE), how
    except (gdb.error, gdb.MemoryError):
        return None


def _static_pool_variables():
    """(name, value) of the variables with static storage whose type names the pool."""
    try:
        listing = gdb.execute("info variables -q -n -t BoostThreadPool", to_string=True)
    except gdb.error:
        return
    seen = set()
    for line in listing.splitlines():
        match = re.search(r"([A-Za-z_][\w:]*)(\[\d*\])*;$", line.strip())
        if match is None or match.group(1) in seen:
            continue
        name = match.group(1)
        seen.add(name)
        symbols = []
        symbol = gdb.lookup_global_symbol(name)
        if symbol is not None:
            symbols.append(symbol)
        symbols += gdb.lookup_static_symbols(name) if hasattr(gdb, "lookup_static_symbols") \
            else [gdb.lookup_static_symbol(name)]
        for symbol in symbols:
            if symbol is not None and symbol.is_variable:
                try:
                    yield name, symbol.value()
                except gdb.error:
                    pass


class _Pools:
    """The pools found so far, each once, in the order found, with every place that holds
    it; a holder by value comes first."""

    def __init__(self):
        self.found = {}  # address -> (pool value, [place, ...])

    def note(self, value, place):
        held = _held_pool(value)
        if held is None:
            return
        pool, place["how"] = held
        places = self.found.setdefault(int(pool.address), (pool, []))[1]
        if place["how"] == "by value":
            places.insert(0, place)
        else:
            places.append(place)


def _signal_number(name):
    try:
        return int(signal.Signals[name])
    except KeyError:
        digits = name[len("SIG"):]
        return int(digits) if digits.isdigit() else None


def _signal_facts(number):
    if number is None:
        return None
    try:
        name = signal.Signals(number).name
    except ValueError:
        name = "SIG%d" % number
    return {"number": number, "name": name}


def _stop_signal(inferior):
    """The number of the signal that ended the process of a core image, or at which a live
    process stopped; None when it did not stop by a signal."""
    connection = getattr(inferior, "connection", None)
    if connection is not None and getattr(connection, "type", None) == "core":
        value = gdb.convenience_variable("_exitsignal")
        return int(value) if value is not None else None
    try:
        said = gdb.execute("info program", to_string=True)
    except gdb.error:
        return None
    match = re.search(r"stopped (?:at|with) signal (SIG\w+)", said)
    return _signal_number(match.group(1)) if match else None


def _program_path(inferior):
    """The program's path as the process named it when it started (AT_EXECFN in its
    auxiliary vector), else the file gdb read it from."""
    try:
        auxv = gdb.execute("info auxv", to_string=True)
        match = re.search(r'^\d+\s+AT_EXECFN\s.*?0x[0-9a-f]+ "(.*)"$', auxv, re.M)
        if match:
            return match.group(1)
    except gdb.error:
        pass
    return inferior.progspace.filename


def _read_inferior(inferior):
    """Everything kel-threads, kel-pools and the key show, read from the inferior in one
    walk over every thread's frames, as plain data."""
    threads = sorted(inferior.threads(), key=lambda thread: thread.num)
    if not threads:
        raise gdb.GdbError("the inferior has no threads")
    pools = _Pools()
    read = []
    kel_files = set()
    receiver = None
    number = _stop_signal(inferior)
    for thread in threads:
        thread.switch()
        frames, thread_object, runs_main = [], None, False
        try:
            frame = gdb.newest_frame()
            while frame is not None:
                facts = _read_frame(frame, len(frames))
                frames.append(facts)
                name = facts["function"] or ""
                if name.startswith("kel::") and facts["_path"]:
                    kel_files.add(facts["_path"])
                if name == THREAD_MAIN and not runs_main:
                    runs_main, thread_object = True, _thread_object(frame)
                for variable, value in _frame_variables(frame):
                    pools.note(value, {"storage": "frame", "thread": thread.num,
                                       "lwp": thread.ptid[1], "function": facts["function"],
                                       "variable": variable})
                frame = frame.older()
        except gdb.error:
            pass  # a stack that cannot be read further ends here
        if number is not None and receiver is None:
            try:
                if int(gdb.parse_and_eval("$_siginfo.si_signo")) == number:
                    receiver = {"number": thread.num, "lwp": thread.ptid[1]}
            except gdb.error:
                pass
        read.append({"number": thread.num, "lwp": thread.ptid[1],
                     "object": _object_facts(thread_object) if runs_main else None,
                     "location": None, "frames": frames})
    for variable, value in _static_pool_variables():
        pools.note(value, {"storage": "static", "thread": None, "lwp": None, "function": None,
                           "variable": variable})

    root = _source_root()
    for thread in read:
        thread["location"] = _locate(thread["frames"], kel_files, root)
    lwp_of_object = {thread["object"]["address"]: thread["lwp"] for thread in read
                     if thread["object"] is not None and thread["object"]["address"]}
    pool_facts = []
    for pool, places in pools.found.values():
        try:
            facts = read_pool(pool)
            for entry in facts["threads"]:
                entry["lwp"] = lwp_of_object.get(entry["address"])
        except (gdb.error, gdb.MemoryError) as error:
            facts = {"name": None, "address": _hex(int(pool.address)), "error": str(error)}
        pool_facts.append(dict(name=facts.pop("name"), address=facts.pop("address"),
                               places=places, **facts))
    return {"process": {"program": _program_path(inferior), "pid": inferior.pid,
                        "signal": _signal_facts(number), "signal_thread": receiver},
            "threads": read, "pools": pool_facts}


# The last reading of each inferior, forgotten whenever the inferior may have changed, so
# that the tables and the key of one stop come from one reading and cannot disagree.
_READINGS = {}
_CHANGE_EVENTS = ("cont", "stop", "exited", "new_objfile", "clear_objfiles", "memory_changed",
                  "register_changed", "inferior_call", "new_inferior", "inferior_deleted")


def _forget_readings(*_):
    _READINGS.clear()


def read_inferior():
    """The reading of the selected inferior (read now unless this stop was read already),
    with gdb's selected thread and frame kept as they were."""
    inferior = gdb.selected_inferior()
    key = (inferior.num, inferior.pid)
    if key not in _READINGS:
        selected = gdb.selected_thread()
        try:
            selected_frame = gdb.selected_frame()
        except gdb.error:
            selected_frame = None
        try:
            _READINGS[key] = _read_inferior(inferior)
        finally:
            if selected is not None and selected.is_valid():
                selected.switch()
                if selected_frame is not None and selected_frame.is_valid():
                    selected_frame.select()
    return _READINGS[key]


# --- The two renderings: tables and the key ----------------------------------------------

KEY_SCHEMA = "kel-answer-key"
KEY_VERSION = 1


def _public(value):
    """value without the keys that serve this file only."""
    if isinstance(value, dict):
        return {key: _public(item) for key, item in value.items() if not key.startswith("_")}
    if isinstance(value, list):
        return [_public(item) for item in value]
    return value


def _json(value, indent=""):
    """JSON text with an object or array of plain values on one line and everything else
    spread out, so that each frame, place and thread object of the key is one line."""
    if isinstance(value, (dict, list)) and value:
        items = value.items() if isinstance(value, dict) else enumerate(value)
        if any(isinstance(item, (dict, list)) and item for _, item in items):
            inner = indent + "  "
            parts = [inner + (json.dumps(name) + ": " if isinstance(value, dict) else "") +
                     _json(item, inner) for name, item in
                     (value.items() if isinstance(value, dict) else enumerate(value))]
            brackets = "{}" if isinstance(value, dict) else "[]"
            return brackets[0] + "\n" + ",\n".join(parts) + "\n" + indent + brackets[1]
    return json.dumps(value)


def render_key(reading):
    return _json(dict({"schema": KEY_SCHEMA, "version": KEY_VERSION},
                      **_public(reading))) + "\n"


def render_threads(reading):
    row = "%-4s %-8s %-4s %-22s  %-20s  %s\n"
    lines = [row % ("#", "LWP", "id", "type", "location", "function")]
    for thread in reading["threads"]:
        thread_object = thread["object"]
        if thread_object is None:
            thread_id, type_name = "-", "(not a thread object)"
        elif thread_object["id"] is None:
            thread_id, type_name = "?", "(thread object not readable)"
        else:
            thread_id, type_name = str(thread_object["id"]), thread_object["type"]
        located = thread["location"]
        if located is None:
            location, function = "??", "(no frame with a name)"
        else:
            frame = thread["frames"][located["level"]]
            location = ("%s:%d" % (located["file"], located["line"]) if located["line"]
                        else frame["library"] or "??")
            function = located["function"]
            if located["calling"]:
                function += ", calling " + located["calling"]
        lines.append(row % (thread["number"], thread["lwp"], thread_id, type_name, location,
                            function))
    return "".join(lines)


def _place_text(place):
    where = ("static storage" if place["storage"] == "static" else
             "thread %d (LWP %d), %s" % (place["thread"], place["lwp"],
                                         place["function"] or "??"))
    return "%s, variable %s (%s)" % (where, place["variable"], place["how"])


# What a pool's thread object without a thread in its thread main is doing, by collection:
# a running one's thread has not reached its thread main yet (the pool counts it running
# before it starts it, and moves it to finished before that main returns).
NOT_IN_MAIN = {"pending": "not started", "running": "starting", "finished": "ended"}


def render_pools(reading):
    if not reading["pools"]:
        return "kel-pools: no %s in the frames of the %d threads or in static storage\n" % (
            POOL_TYPE, len(reading["threads"]))
    lines = []
    for pool in reading["pools"]:
        places = pool["places"]
        if "error" in pool:
            lines.append("pool at %s: %s: unreadable (%s)" % (pool["address"],
                                                               _place_text(places[0]),
                                                               pool["error"]))
            continue
        lines.append("pool %s: %s" % (_quoted(pool["name"]), _place_text(places[0])))
        lines += ["  also " + _place_text(place) for place in places[1:]]
        lines.append("  limit %s; %s; finished total %d" % (
            "none" if pool["limit"] == 0 else pool["limit"],
            ", ".join("%s %d" % (state, pool["counts"][state]) for state in POOL_STATES),
            pool["finished_total"]))
        for entry in pool["threads"]:
            if entry["id"] is None:
                lines.append("  %-9s null" % entry["state"])
                continue
            runs = ("LWP %d" % entry["lwp"] if entry["lwp"] is not None
                    else NOT_IN_MAIN[entry["state"]])
            lines.append("  %-9s id %-4d %-22s %s" % (entry["state"], entry["id"],
                                                      entry["type"], runs))
    return "\n".join(lines) + "\n"


# --- The commands ------------------------------------------------------------------------


class _TableCommand(gdb.Command):
    """A command that prints one table of the reading, or with -json the whole key."""

    def __init__(self, name, render):
        super().__init__(name, gdb.COMMAND_STATUS)
        self.name = name
        self.render = render

    def invoke(self, argument, from_tty):
        # gdb's options: a dash, any unique prefix of the name, "--" ends them.
        as_key = False
        for word in gdb.string_to_argv(argument):
            if word == "--":
                break
            if len(word) > 1 and ("-json".startswith(word) or word == "--json"):
                as_key = True
            else:
                raise gdb.GdbError("%s: unknown argument %s; usage: %s [-json]"
                                   % (self.name, word, self.name))
        reading = read_inferior()
        gdb.write(render_key(reading) if as_key else self.render(reading))


KEY_HELP = """

With -json, prints the whole answer key instead: the process, every thread with its
frames, and every pool, as one JSON document (the same with either command; its schema
is documented in docs/core-image.md)."""

READS_MEMORY = """

Reads memory only, so it works on a core image as well as on a live process."""


class KelThreadsCommand(_TableCommand):
    """List the threads of the inferior with the kel thread objects they run.

Usage: kel-threads [-json]

One line per thread: gdb's thread number, the LWP, the id and dynamic type of the thread
object it runs ("-" and "(not a thread object)" for the others), its location, and the
function there with the one it was calling.

"""

    __doc__ += LOCATION_RULE + KEY_HELP + READS_MEMORY

    def __init__(self):
        super().__init__("kel-threads", render_threads)


class KelPoolsCommand(_TableCommand):
    """List every kel::thread::BoostThreadPool of the inferior.

Usage: kel-pools [-json]

A pool is found when a frame of any thread holds it (a local variable or an argument, by
value, through a pointer or by reference) or when it has static storage; each pool is
listed once. For each: its name, where it was found (thread, function, variable; a holder
by value first, the others on "also" lines), its limit, how many threads are running,
pending and finished, its finished total, and one line per thread object it holds: the
collection, the object's id and dynamic type, and the LWP of the thread that runs it
("starting" for a running one whose thread has not reached its thread main yet)."""

    __doc__ += KEY_HELP + READS_MEMORY

    def __init__(self):
        super().__init__("kel-pools", render_pools)


# --- kel-frame --------------------------------------------------------------------------


class KelFrameCommand(gdb.Command):
    """Select the innermost frame of a function, in whichever thread runs it.

Usage: kel-frame FUNCTION

FUNCTION is the frame's function name as bt shows it, in full (main, TolvikThread::doCount,
kel::thread::BoostThreadPool::join). The threads are searched with the main thread first,
then in gdb's order; the first frame whose name is FUNCTION becomes the selected frame and
is shown. Thread numbers differ from image to image; a function name does not. (gdb's own
"frame function" searches the selected thread only.)"""

    def __init__(self):
        super().__init__("kel-frame", gdb.COMMAND_STACK)

    def invoke(self, argument, from_tty):
        name = argument.strip()
        if not name:
            raise gdb.GdbError("usage: kel-frame FUNCTION")
        inferior = gdb.selected_inferior()
        threads = sorted(inferior.threads(),
                         key=lambda thread: (thread.ptid[1] != inferior.pid, thread.num))
        selected = gdb.selected_thread()
        for thread in threads:
            thread.switch()
            frame = gdb.newest_frame()
            while frame is not None and _frame_function_name(frame) != name:
                frame = frame.older()
            if frame is not None:
                frame.select()
                gdb.execute("frame", from_tty)
                return
        if selected is not None:
            selected.switch()
        raise gdb.GdbError("kel-frame: no thread runs a function named %s" % name)


def register():
    gdb.printing.register_pretty_printer(None, KelPrinters(), replace=True)
    KelThreadsCommand()
    KelPoolsCommand()
    KelFrameCommand()
    # A second load of this file replaces the first one's handlers (gdb runs both in one
    # namespace, where the earlier load left its handler under this name).
    previous = globals().get("_kel_registered_forget")
    for name in _CHANGE_EVENTS:
        registry = getattr(gdb.events, name, None)
        if registry is None:
            continue
        if previous is not None:
            try:
                registry.disconnect(previous)
            except (ValueError, RuntimeError):
                pass
        registry.connect(_forget_readings)
    globals()["_kel_registered_forget"] = _forget_readings


register()
