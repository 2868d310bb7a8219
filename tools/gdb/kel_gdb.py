# SPDX-License-Identifier: MIT
# kel_gdb.py - gdb support for programs built on the kel libraries.
#
#   (gdb) source /usr/local/share/kel/gdb/kel_gdb.py
#   (gdb) print workerPool          # a kel::thread::BoostThreadPool
#   (gdb) print *thread             # a kel::thread::BoostThread or a class derived from it
#   (gdb) print exception           # a kel::Exception of any kind: its chain as text
#   (gdb) kel-threads               # one line per thread of the inferior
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


# --- kel-threads ------------------------------------------------------------------------


def _is_system_file(path):
    # The C library and the toolchain's headers; the program's own sources are elsewhere.
    return path is None or not path.startswith("/") or path.startswith("/usr/")


def _frame_function_name(frame):
    return frame.name() or ""


def _is_project_frame(frame):
    """A named function of the program or of the kel libraries. Lambdas and functions in
    anonymous namespaces (the library's internal helpers, and the templates instantiated
    for its lambdas) stand for their enclosing function, which is reported instead."""
    name = _frame_function_name(frame)
    function = frame.function()
    if function is None or not name:
        return False
    if LAMBDA_NAME.search(name) or "(anonymous namespace)" in name:
        return False
    if name.startswith("kel::"):
        return True
    symtab = function.symtab
    return not _is_system_file(symtab.filename if symtab else None)


def _is_process_end(frame):
    return _frame_function_name(frame) in PROCESS_END_FUNCTIONS


def _location(frame):
    """file:line of frame, the file from the repository's root on, or its name alone."""
    sal = frame.find_sal()
    if sal.symtab is None:
        return None
    path = sal.symtab.filename
    shown = _relative_file(path)
    if shown == path:
        shown = path.rsplit("/", 1)[-1]
    return "%s:%d" % (shown, sal.line)


def _short_name(frame):
    return "abort" if _is_process_end(frame) else _frame_function_name(frame)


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


def describe_thread(thread):
    """((thread id, type), frame text) of one inferior thread, read from its stack."""
    thread.switch()
    reported = []
    location = None
    main_frame = None
    frame = gdb.newest_frame()
    while frame is not None:
        if _frame_function_name(frame) == THREAD_MAIN and main_frame is None:
            main_frame = frame
        if len(reported) < 2 and (_is_process_end(frame) or _is_project_frame(frame)):
            if not reported or _short_name(frame) != reported[-1]:
                reported.append(_short_name(frame))
            if location is None and not _is_process_end(frame):
                location = _location(frame)
        frame = frame.older()

    if main_frame is None:
        what = ("-", "(not a thread object)")
    else:
        thread_object = _thread_object(main_frame)
        if thread_object is None:
            what = ("?", "(thread object not readable)")
        else:
            what = (str(_thread_state(thread_object)["id"]), _dynamic_type_name(thread_object))

    if not reported:
        where = "no frame of the program"
    else:
        where = "in " + reported[0]
        if len(reported) > 1:
            where += ", called from " + reported[1]
        if location:
            where += " at " + location
    return what, where


class KelThreadsCommand(gdb.Command):
    """List the threads of the inferior with the kel thread objects they run.

One line per thread: gdb's thread number, the LWP, the thread object's id and dynamic
type (or "not a thread object"), and the innermost frame of the program's or the kel
libraries' code, with the project function that called it. Reads memory only, so it
works on a core image."""

    def __init__(self):
        super().__init__("kel-threads", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        inferior = gdb.selected_inferior()
        threads = sorted(inferior.threads(), key=lambda thread: thread.num)
        if not threads:
            raise gdb.GdbError("kel-threads: the inferior has no threads")
        selected = gdb.selected_thread()
        selected_frame = gdb.selected_frame()
        try:
            row = "%-4s %-8s %-4s %-21s  %s\n"
            gdb.write(row % ("#", "LWP", "id", "type", "innermost project frame"))
            for thread in threads:
                (thread_id, type_name), where = describe_thread(thread)
                gdb.write(row % (thread.num, thread.ptid[1], thread_id, type_name, where))
        finally:
            selected.switch()
            selected_frame.select()


def register():
    gdb.printing.register_pretty_printer(None, KelPrinters(), replace=True)
    KelThreadsCommand()


register()
