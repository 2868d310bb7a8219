# SPDX-License-Identifier: MIT
"""gdb's front end of the reader: the model's questions answered with gdb's API, the printers
of pools, thread objects and exceptions, and the commands kel-pools, kel-threads and
kel-frame. kel_gdb.py loads it; register() registers everything, replacing what an earlier
load registered. Nothing calls a function in the inferior, so it works on a core image as well
as on a live process."""

import functools
import re
import signal

import gdb
import gdb.printing

from . import elf, model, render
from .model import EXCEPTION_TYPE, POOL_TYPE, THREAD_TYPE
from .records import ReadError


def _plain_type(gdb_type):
    return gdb_type.strip_typedefs().unqualified()


def _type_name(gdb_type):
    return _plain_type(gdb_type).tag or str(_plain_type(gdb_type))


def _derives_from(gdb_type, base_name):
    """True when gdb_type is base_name or has it among its (indirect) base classes."""
    gdb_type = _plain_type(gdb_type)
    return gdb_type.code == gdb.TYPE_CODE_STRUCT and (gdb_type.tag == base_name or any(
        _derives_from(field.type, base_name) for field in gdb_type.fields()
        if field.is_base_class))


def _library(frame, function):
    """The file name of the object that holds frame's code: the objfile of its function's
    symbols (the program itself for a separate debug file), else the shared library."""
    objfile = function.symtab.objfile if function is not None and function.symtab else None
    if objfile is not None:
        owner = objfile.owner if getattr(objfile, "owner", None) is not None else objfile
        if owner.filename:
            return owner.filename.rsplit("/", 1)[-1]
    solib = gdb.solib_name(frame.pc())
    return solib.rsplit("/", 1)[-1] if solib else None


def _is_core(inferior):
    """True when gdb reads inferior from a core image."""
    return getattr(getattr(inferior, "connection", None), "type", None) == "core"


class GdbDebugger(model.Debugger):
    """The model's questions, answered for gdb's selected inferior."""

    def process(self):
        inferior = gdb.selected_inferior()
        return {"program": self._program_path(inferior), "pid": inferior.pid,
                "signal": self._stop_signal(inferior)}

    @staticmethod
    def _stop_signal(inferior):
        """The number of the signal that ended the process of a core image, or at which a
        live process stopped; None when it did not stop by a signal."""
        if _is_core(inferior):
            value = gdb.convenience_variable("_exitsignal")
            return int(value) if value is not None else None
        try:
            said = gdb.execute("info program", to_string=True)
        except (gdb.error, UnicodeError):
            return None
        match = re.search(r"stopped (?:at|with) signal SIG(\w+)", said)
        if match is None:
            return None
        name = match.group(1)
        return int(getattr(signal.Signals, "SIG" + name, 0)) or \
            (int(name) if name.isdigit() else None)

    def _program_path(self, inferior):
        """The program's path as the process named it when it started (AT_EXECFN in its
        auxiliary vector, as the image or /proc records it, read from the process's memory
        byte for byte), else the file gdb read it from."""
        try:
            if _is_core(inferior):
                vector = elf.image_auxv(self.files()["image"] or "")
            else:
                with open("/proc/%d/auxv" % inferior.pid, "rb") as source:
                    vector = elf.auxv(source.read())
            address = (vector or {}).get(elf.AT_EXECFN)
            if address:
                return model.read_c_string(self, address)
        except Exception:  # pylint: disable=broad-except
            pass
        return inferior.progspace.filename

    def threads(self):
        return [(thread.num, thread.ptid[1], thread) for thread in
                sorted(gdb.selected_inferior().threads(), key=lambda thread: thread.num)]

    def frames(self, thread):
        thread.switch()
        frame = last = gdb.newest_frame()
        while frame is not None:
            function, sal = frame.function(), frame.find_sal()
            path = None
            if sal.symtab is not None:
                try:
                    path = sal.symtab.fullname()
                except (RuntimeError, gdb.error):
                    path = sal.symtab.filename
            yield {"pc": frame.pc(), "function": frame.name(), "debug": function is not None,
                   "file": sal.symtab.filename if sal.symtab is not None else None,
                   "path": path, "line": sal.line, "library": _library(frame, function),
                   "inlined": frame.type() == gdb.INLINE_FRAME, "frame": frame}
            frame, last = frame.older(), frame
        # The end of a stack, or of the frames before main, is no fault; nor is whatever gdb
        # says past the C library's start of a thread (a thread just cloned stands in it,
        # with nothing above), where lldb too ends a stack.
        if last.unwind_stop_reason() not in (gdb.FRAME_UNWIND_NO_REASON,
                                             gdb.FRAME_UNWIND_OUTERMOST) and \
                last.name() not in model.THREAD_STARTS:
            raise gdb.error(gdb.frame_stop_reason_string(last.unwind_stop_reason()))

    def variables(self, frame):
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

    def variable(self, frame, name):
        try:
            value = frame.read_var(name)
        except ValueError:
            return None
        return None if value.is_optimized_out else value

    def signal_number(self, thread):
        thread.switch()
        return int(gdb.parse_and_eval("$_siginfo.si_signo"))

    def main_source(self):
        try:
            symbol = gdb.lookup_global_symbol("main")
            return symbol.symtab.fullname() if symbol and symbol.symtab else None
        except (RuntimeError, gdb.error):
            return None

    def files(self):
        inferior = gdb.selected_inferior()
        image = None
        if _is_core(inferior):
            # gdb names the image in no API, but holds it open.
            image = elf.open_core({thread.ptid[1] for thread in inferior.threads()}) or \
                "(the core image gdb read, which is not among the files gdb holds open)"
        return {"program": inferior.progspace.filename, "image": image}

    def has_type(self, type_name):
        try:
            return _plain_type(gdb.lookup_type(type_name)).code == gdb.TYPE_CODE_STRUCT
        except gdb.error:
            return False

    def global_value(self, name):
        symbol = gdb.lookup_symbol(name)[0] or gdb.lookup_static_symbol(name)
        return symbol.value() if symbol is not None and symbol.is_variable else None

    def kind(self, value):
        return {gdb.TYPE_CODE_PTR: "pointer", gdb.TYPE_CODE_REF: "reference",
                gdb.TYPE_CODE_RVALUE_REF: "reference",
                gdb.TYPE_CODE_STRUCT: "struct"}.get(_plain_type(value.type).code, "other")

    def type_name(self, value):
        return _type_name(value.type)

    def target(self, value):
        return value.dereference() if self.kind(value) == "pointer" else \
            value.referenced_value()

    def base(self, value, type_name):
        if not _derives_from(value.type, type_name):
            return None
        while _plain_type(value.type).tag != type_name:
            value = next(value[field] for field in _plain_type(value.type).fields()
                         if field.is_base_class and _derives_from(field.type, type_name))
        return value

    def member(self, value, name):
        fields = _plain_type(value.type).fields() if self.kind(value) == "struct" else []
        for field in fields:
            if field.name == name:
                return value[field]
        nested = (self.member(value[field], name) for field in fields
                  if _plain_type(field.type).code == gdb.TYPE_CODE_STRUCT)
        return next((found for found in nested if found is not None), None)

    def to_int(self, value):
        return int(value)

    def address(self, value):
        return int(value.address)

    def size(self, value):
        return _plain_type(value.type).sizeof

    def value_at(self, address, type_name):
        return gdb.Value(address).cast(gdb.lookup_type(type_name).pointer()).dereference()

    def read(self, address, size):
        return bytes(gdb.selected_inferior().read_memory(address, size))

    def symbol(self, address):
        found = self.data_symbol(address)
        return found[0] if found else None

    def data_symbol(self, address):
        pointer = gdb.Value(address).cast(gdb.lookup_type("void").pointer())
        match = re.search(r"<(.*?)(?:\+(\d+))?>$", pointer.format_string(symbols=True))
        return (match.group(1), int(match.group(2) or 0)) if match else None

    def stack_pointer(self, thread):
        thread.switch()
        return int(gdb.newest_frame().read_register("sp"))

    def thread_pointer(self, thread):
        thread.switch()
        try:
            return int(gdb.newest_frame().read_register("fs_base"))
        except (ValueError, gdb.error):
            return None  # not x86-64

    def children(self, value):
        found = []
        for field in _plain_type(value.type).fields():
            if field.is_base_class:
                found.append((field.name, value[field], True))
            elif not field.artificial and hasattr(field, "bitpos") and field.name:
                found.append((field.name, value[field], False))
        return found


DEBUGGER = GdbDebugger()


# --- The printers -------------------------------------------------------------------------


def _flag(flag):
    return "true" if flag else "false"


class ExceptionPrinter:
    """kel::Exception and its kinds: the kind, the number of records and the chain as its
    str() renders it."""

    def __init__(self, value):
        self.value = value

    def to_string(self):
        return render.exception_text(*model.read_exception(DEBUGGER, self.value))


class ThreadPrinter:
    """kel::thread::BoostThread and every class derived from it: id, stop flag, started,
    joined, then the fields of the derived classes. A value typed as a base class is shown
    as its dynamic type, with that type's fields."""

    def __init__(self, value):
        self.value, self.name = model.dynamic_or_static(DEBUGGER, value)

    def to_string(self):
        return render.shown(self.name)

    def children(self):
        state = model.thread_state(DEBUGGER, self.value)
        yield "id", state.id
        for name, flag in (("stop", state.stop_flag), ("started", state.started),
                           ("joined", state.joined)):
            yield name, _flag(flag)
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
        elif not field.artificial and hasattr(field, "bitpos"):
            fields.append((field.name, value[field]))
    return fields


class PoolPrinter:
    """kel::thread::BoostThreadPool: identifier, limit, shutdown flag, finished total, then
    the running (by id), pending and finished threads (each queue in its order), as
    model.read_pool reads them."""

    def __init__(self, value):
        self.value = DEBUGGER.base(value, POOL_TYPE)

    @functools.cached_property
    def pool(self):
        return model.read_pool(DEBUGGER, self.value)

    def to_string(self):
        return "%s %s" % (POOL_TYPE, render.quoted(self.pool.name))

    def children(self):
        pool = self.pool
        yield "identifier", render.quoted(pool.name)
        yield "limit", "no limit" if pool.limit == 0 else str(pool.limit)
        yield "shutdown", _flag(pool.shutdown)
        yield "finished total", pool.finished_total
        for state in model.POOL_STATES:
            entries = [entry for entry in pool.threads if entry.state == state]
            yield state, "%d thread%s" % (len(entries), "" if len(entries) == 1 else "s")
            for index, entry in enumerate(entries):
                yield "%s[%d]" % (state, index), "null" if entry.id is None else \
                    "%s {id = %d, stop = %s, started = %s, joined = %s}" % (
                        render.shown(entry.type), entry.id, _flag(entry.stop_flag), _flag(entry.started),
                        _flag(entry.joined))


class KelPrinters(gdb.printing.PrettyPrinter):
    """The printers of the kel libraries, matched by base class so that derived classes are
    printed too."""

    def __init__(self):
        super().__init__("kel")

    def __call__(self, value):
        if not self.enabled:
            return None
        try:
            gdb_type = _plain_type(value.type)
            if gdb_type.code != gdb.TYPE_CODE_STRUCT or gdb_type.tag is None:
                return None
            for base_name, printer in ((POOL_TYPE, PoolPrinter), (THREAD_TYPE, ThreadPrinter),
                                       (EXCEPTION_TYPE, ExceptionPrinter)):
                if _derives_from(gdb_type, base_name):
                    return printer(value)
        except gdb.error:
            pass
        return None


# --- The inferior, read once per stop ----------------------------------------------------

# Forgotten whenever the inferior may have changed.
READINGS = render.ReadingCache()
_CHANGE_EVENTS = ("cont", "stop", "exited", "new_objfile", "clear_objfiles", "memory_changed",
                  "register_changed", "inferior_call", "new_inferior", "inferior_deleted")


def _read_selected():
    """The reading of the selected inferior, with gdb's selected thread and frame kept as
    they were."""
    selected = gdb.selected_thread()
    try:
        selected_frame = gdb.selected_frame()
    except gdb.error:
        selected_frame = None
    try:
        return model.read_process(DEBUGGER)
    except ReadError as error:
        raise gdb.GdbError(str(error)) from None
    except Exception as error:  # pylint: disable=broad-except
        raise gdb.GdbError("kel: the inferior cannot be read: %s" % error) from None
    finally:
        if selected is not None and selected.is_valid():
            selected.switch()
            if selected_frame is not None and selected_frame.is_valid():
                selected_frame.select()


def read_inferior():
    """The reading of the selected inferior, read now unless this stop was read already."""
    inferior = gdb.selected_inferior()
    return READINGS.get((inferior.num, inferior.pid), _read_selected)


# --- The commands ------------------------------------------------------------------------


class _TableCommand(gdb.Command):
    """A command that prints one table of the reading, or with -json the whole key."""

    def __init__(self, name):
        self.__doc__ = render.help_text(name, "inferior", "gdb's thread number")
        super().__init__(name, gdb.COMMAND_STATUS)
        self.name = name

    def invoke(self, argument, from_tty):
        # A reading never runs the inferior: a value that gdb could only get by calling a
        # function of the program (a member function that the compiler also emitted out of
        # line) would resume a live process, which then goes on to its end.
        calls = gdb.parameter("may-call-functions")
        gdb.execute("set may-call-functions off", to_string=True)
        try:
            gdb.write(render.command_output(self.name, gdb.string_to_argv(argument),
                                            read_inferior))
        except ValueError as error:
            raise gdb.GdbError(str(error)) from None
        finally:
            if calls:
                gdb.execute("set may-call-functions on", to_string=True)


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
            while frame is not None and (frame.name() or "") != name:
                frame = frame.older()
            if frame is not None:
                frame.select()
                gdb.execute("frame", from_tty)
                return
        if selected is not None:
            selected.switch()
        raise gdb.GdbError("kel-frame: no thread runs a function named %s" % name)


def register(namespace):
    """Registers the printers, the commands and the handler that forgets a reading, in
    place of what an earlier load registered; namespace is the one gdb runs kel_gdb.py in,
    which keeps the earlier handler across loads of a fresh package."""
    gdb.printing.register_pretty_printer(None, KelPrinters(), replace=True)
    _TableCommand("kel-threads")
    _TableCommand("kel-pools")
    KelFrameCommand()
    previous = namespace.get("_kel_registered_forget")
    for name in _CHANGE_EVENTS:
        registry = getattr(gdb.events, name, None)
        if registry is None:
            continue
        if previous is not None:
            try:
                registry.disconnect(previous)
            except (ValueError, RuntimeError):
                pass
        registry.connect(READINGS.forget)
    namespace["_kel_registered_forget"] = READINGS.forget
