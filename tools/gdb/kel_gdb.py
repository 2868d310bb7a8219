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

import re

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


def _thread_summary(pointer):
    """One pool entry: a pointer to a thread object, as its id and state."""
    if int(pointer) == 0:
        return "null"
    thread = pointer.dereference()
    state = _thread_state(thread)
    return "%s {id = %d, stop = %s, started = %s, joined = %s}" % (
        _dynamic_type_name(thread), state["id"], _flag(state["stop"]),
        _flag(state["started"]), _flag(state["joined"]))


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
    the pending, running and finished threads in the order of each collection."""

    def __init__(self, value):
        self.value = _as_base(value, POOL_TYPE)

    def to_string(self):
        return "%s %s" % (POOL_TYPE, _quoted(_string(self.value["m_identifier"])))

    def children(self):
        pool = self.value
        limit = int(_atomic(pool["m_maximumRunningThreads"]))
        yield "identifier", _quoted(_string(pool["m_identifier"]))
        yield "limit", "no limit" if limit == 0 else str(limit)
        yield "shutdown", _flag(bool(pool["m_shutdownFlag"]))
        yield "finished total", int(_atomic(pool["m_finishedThreadsTotal"]))
        for name, elements in (("pending", _deque_elements(pool["m_pendingThreads"])),
                               ("running", _set_elements(pool["m_runningThreads"])),
                               ("finished", _deque_elements(pool["m_finishedThreads"]))):
            yield name, "%d thread%s" % (len(elements), "" if len(elements) == 1 else "s")
            for index, pointer in enumerate(elements):
                yield "%s[%d]" % (name, index), _thread_summary(pointer)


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


def _frame_file(frame):
    sal = frame.find_sal()
    if sal.symtab is None:
        return None
    try:
        return sal.symtab.fullname()
    except (RuntimeError, gdb.error):
        return sal.symtab.filename


def _kel_files():
    """The source files of the kel functions on every stack of the inferior, so that a
    lambda of kel's (named plain "operator()") counts as kel's too."""
    files = set()
    for thread in gdb.selected_inferior().threads():
        thread.switch()
        frame = gdb.newest_frame()
        while frame is not None:
            if _frame_function_name(frame).startswith("kel::"):
                path = _frame_file(frame)
                if path:
                    files.add(path)
            frame = frame.older()
    return files


def _frame_function_name(frame):
    return frame.name() or ""


def _is_program_frame(frame, kel_files):
    """True for a frame of the program's own code (LOCATION_RULE)."""
    name = _frame_function_name(frame)
    function = frame.function()
    if function is None or not name or name.startswith(LIBRARY_NAMESPACES):
        return False
    if LIBRARY_OBJFILES.match(_objfile_name(function)):
        return False
    path = _frame_file(frame)
    return path is not None and not path.startswith(SYSTEM_SOURCE_DIRS) and path not in kel_files


def _source_root():
    """The directory of the source file that defines main(), or None."""
    try:
        symbol = gdb.lookup_global_symbol("main")
        if symbol is not None and symbol.symtab is not None:
            return symbol.symtab.fullname().rsplit("/", 1)[0] + "/"
    except (RuntimeError, gdb.error):
        pass
    return None


def _location(frame, root):
    """file:line of frame, the file relative to root where it lies below it, else as the
    compiler recorded it; the library's file name when there is no line."""
    sal = frame.find_sal()
    if sal.symtab is None or sal.line == 0:
        function = frame.function()
        library = _objfile_name(function) if function is not None else ""
        if not library:
            solib = gdb.solib_name(frame.pc())
            library = solib.rsplit("/", 1)[-1] if solib else "??"
        return library
    path = _frame_file(frame) or sal.symtab.filename
    if root and path.startswith(root):
        path = path[len(root):]
    return "%s:%d" % (path, sal.line)


def _is_process_end(frame):
    return _frame_function_name(frame) in PROCESS_END_FUNCTIONS


def _short_name(frame):
    return "abort" if _is_process_end(frame) else _frame_function_name(frame)


def _callee_name(frame):
    """The named function that frame was calling: the nearest newer frame whose name is not
    a lambda's."""
    callee = frame.newer()
    while callee is not None:
        name = _short_name(callee)
        if name and not LAMBDA_NAME.search(name):
            return name
        callee = callee.newer()
    return None


def thread_location(thread, kel_files, root):
    """(location, function text) of one inferior thread under LOCATION_RULE."""
    thread.switch()
    frame = gdb.newest_frame()
    innermost_named = None
    while frame is not None:
        if _is_program_frame(frame, kel_files):
            callee = _callee_name(frame)
            text = _frame_function_name(frame)
            if callee:
                text += ", calling " + callee
            return _location(frame, root), text
        if innermost_named is None and _frame_function_name(frame):
            innermost_named = frame
        frame = frame.older()
    if innermost_named is None:
        return "??", "(no frame with a name)"
    return _location(innermost_named, root), _short_name(innermost_named)


def _thread_object(frame):
    """The thread object whose thread main runs in frame, or None when `this` was optimized
    away there and in the frames it called."""
    while frame is not None:
        try:
            this = frame.read_var("this")
            if not this.is_optimized_out and _derives_from(this.type.target(), THREAD_TYPE):
                return this.dereference()
        except (ValueError, gdb.error):
            pass
        frame = frame.newer()
    return None


def _running_object(thread):
    """The thread object that thread runs (from its thread main's frame), or None."""
    thread.switch()
    frame = gdb.newest_frame()
    while frame is not None:
        if _frame_function_name(frame) == THREAD_MAIN:
            return _thread_object(frame)
        frame = frame.older()
    return None


def _object_address(thread_object):
    return int(_as_base(thread_object, THREAD_TYPE).address)


class _InferiorState:
    """What both commands need of every thread, read once, with the selection kept."""

    def __init__(self):
        inferior = gdb.selected_inferior()
        self.threads = sorted(inferior.threads(), key=lambda thread: thread.num)
        if not self.threads:
            raise gdb.GdbError("the inferior has no threads")
        self._selected = gdb.selected_thread()
        try:
            self._selected_frame = gdb.selected_frame()
        except gdb.error:
            self._selected_frame = None
        self.objects = {}  # gdb thread number -> thread object or None
        self.thread_of_object = {}  # address of a BoostThread part -> gdb thread
        for thread in self.threads:
            thread_object = None
            try:
                thread_object = _running_object(thread)
            except gdb.error:
                pass
            self.objects[thread.num] = thread_object
            if thread_object is not None:
                self.thread_of_object[_object_address(thread_object)] = thread

    def restore(self):
        if self._selected is not None and self._selected.is_valid():
            self._selected.switch()
            if self._selected_frame is not None and self._selected_frame.is_valid():
                self._selected_frame.select()


# --- kel-threads ------------------------------------------------------------------------


class KelThreadsCommand(gdb.Command):
    """List the threads of the inferior with the kel thread objects they run.

One line per thread: gdb's thread number, the LWP, the id and dynamic type of the thread
object it runs ("-" and "(not a thread object)" for the others), its location, and the
function there with the one it was calling.

"""

    __doc__ += LOCATION_RULE + """

Reads memory only, so it works on a core image as well as on a live process."""

    def __init__(self):
        super().__init__("kel-threads", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        state = _InferiorState()
        try:
            kel_files = _kel_files()
            root = _source_root()
            row = "%-4s %-8s %-4s %-22s  %-20s  %s\n"
            gdb.write(row % ("#", "LWP", "id", "type", "location", "function"))
            for thread in state.threads:
                thread_object = state.objects[thread.num]
                if thread_object is None and not self._runs_thread_main(thread):
                    thread_id, type_name = "-", "(not a thread object)"
                elif thread_object is None:
                    thread_id, type_name = "?", "(thread object not readable)"
                else:
                    thread_id = str(_thread_state(thread_object)["id"])
                    type_name = _dynamic_type_name(thread_object)
                location, function = thread_location(thread, kel_files, root)
                gdb.write(row % (thread.num, thread.ptid[1], thread_id, type_name, location,
                                 function))
        finally:
            state.restore()

    @staticmethod
    def _runs_thread_main(thread):
        thread.switch()
        frame = gdb.newest_frame()
        while frame is not None:
            if _frame_function_name(frame) == THREAD_MAIN:
                return True
            frame = frame.older()
        return False


# --- kel-pools --------------------------------------------------------------------------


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


def find_pools(state):
    """Every pool held by a frame of any thread or with static storage, each once, in the
    order found: [(pool, [place, ...])]; a place is (where, variable, how), where is
    "thread N (LWP n), function" or "static storage". A holder by value comes first."""
    pools = {}
    order = []

    def note(pool_and_how, where, name):
        pool, how = pool_and_how
        address = int(pool.address)
        if address not in pools:
            pools[address] = (pool, [])
            order.append(address)
        places = pools[address][1]
        place = (where, name, how)
        if how == "by value":
            places.insert(0, place)
        else:
            places.append(place)

    for thread in state.threads:
        thread.switch()
        frame = gdb.newest_frame()
        while frame is not None:
            where = "thread %d (LWP %d), %s" % (thread.num, thread.ptid[1],
                                                 _frame_function_name(frame) or "??")
            for name, value in _frame_variables(frame):
                try:
                    held = _held_pool(value)
                except (gdb.error, gdb.MemoryError):
                    held = None
                if held is not None:
                    note(held, where, name)
            frame = frame.older()
    for name, value in _static_pool_variables():
        try:
            held = _held_pool(value)
        except (gdb.error, gdb.MemoryError):
            held = None
        if held is not None:
            note(held, "static storage", name)
    return [pools[address] for address in order]


def _pool_thread_line(collection, pointer, state):
    if int(pointer) == 0:
        return "  %-9s null" % collection
    thread_object = _as_dynamic_type(pointer.dereference())
    thread_id = _thread_state(thread_object)["id"]
    thread = state.thread_of_object.get(_object_address(thread_object))
    if thread is not None:
        runs = "LWP %d" % thread.ptid[1]
    elif collection == "pending":
        runs = "not started"
    else:
        runs = "ended"
    return "  %-9s id %-4d %-22s %s" % (collection, thread_id, _dynamic_type_name(thread_object),
                                        runs)


def describe_pool(pool, places, state):
    """The lines kel-pools prints for one pool."""
    where, name, how = places[0]
    lines = ["pool %s: %s, variable %s (%s)" % (_quoted(_string(pool["m_identifier"])), where,
                                                name, how)]
    for where, name, how in places[1:]:
        lines.append("  also %s, variable %s (%s)" % (where, name, how))
    limit = int(_atomic(pool["m_maximumRunningThreads"]))
    collections = (("running", _set_elements(pool["m_runningThreads"])),
                   ("pending", _deque_elements(pool["m_pendingThreads"])),
                   ("finished", _deque_elements(pool["m_finishedThreads"])))
    lines.append("  limit %s; %s; finished total %d" % (
        "none" if limit == 0 else limit,
        ", ".join("%s %d" % (collection, len(elements)) for collection, elements in collections),
        int(_atomic(pool["m_finishedThreadsTotal"]))))
    for collection, elements in collections:
        rows = [_pool_thread_line(collection, pointer, state) for pointer in elements]
        if collection == "running":
            rows.sort(key=lambda row: int(row.split()[2]) if row.split()[1] == "id" else -1)
        lines += rows
    return lines


class KelPoolsCommand(gdb.Command):
    """List every kel::thread::BoostThreadPool of the inferior.

A pool is found when a frame of any thread holds it (a local variable or an argument, by
value, through a pointer or by reference) or when it has static storage; each pool is
listed once. For each: its name, where it was found (thread, function, variable; a holder
by value first, the others on "also" lines), its limit, how many threads are running,
pending and finished, its finished total, and one line per thread object it holds: the
collection, the object's id and dynamic type, and the LWP of the thread that runs it.

Reads memory only, so it works on a core image as well as on a live process."""

    def __init__(self):
        super().__init__("kel-pools", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        state = _InferiorState()
        try:
            pools = find_pools(state)
            if not pools:
                gdb.write("kel-pools: no %s in the frames of the %d threads or in static "
                          "storage\n" % (POOL_TYPE, len(state.threads)))
                return
            for pool, places in pools:
                try:
                    lines = describe_pool(pool, places, state)
                except (gdb.error, gdb.MemoryError) as error:
                    lines = ["pool at 0x%x: %s, variable %s: unreadable (%s)" % (
                        int(pool.address), places[0][0], places[0][1], error)]
                gdb.write("\n".join(lines) + "\n")
        finally:
            state.restore()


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


register()
