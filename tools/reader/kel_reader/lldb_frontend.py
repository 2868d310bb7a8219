# SPDX-License-Identifier: MIT
"""lldb's front end of the reader: the model's questions answered with lldb's API (lldb 16 or
newer with its Python module; Debian 12: lldb-16, python3-lldb-16), and the commands kel-pools
and kel-threads, with the same tables and answer key as in gdb. kel_lldb.py loads it.
Everything here reads memory only, so it works on a core image as well as on a live process
(lldb -p PID).

How lldb's frames become the key's frames:
- A function is named as lldb names it, with its parameter list, the qualifiers after it and
  a return type taken off ("TolvikThread::doCount() const" is TolvikThread::doCount), and the
  "::" before a function of internal linkage outside any namespace ("::die" is die). lldb
  names a function inlined from a namespace without that namespace when the debug
  information gives no linkage name for it ("kindsOnly<...>", "pauseUnlocked").
- lldb leaves out the frame of a function that holds inlined frames when the call it made
  lies in them (doCount inlined into TolvikThread::run); that frame is put back, at the place
  of the call of the outermost inlined function, so that each function that runs has its
  frame, as in gdb.
- lldb gives inlined frames the address where their code starts, gdb the address the holder
  runs at; "pc" is lldb's.
"""

import re
import shlex
import signal

import lldb

from . import elf, model, render
from .model import function_name as bare_name

INVALID_ADDRESS = 0xFFFFFFFFFFFFFFFF
# Where the C library starts the main thread and every other thread.
THREAD_STARTS = ("_start", "__clone3", "clone3", "__clone", "clone")


# A closure type or an unnamed type as lldb's demangler names it ('lambda'(int), 'lambda0'(),
# 'unnamed1'), which gdb and the GNU demangler name {lambda(int)#1}, {lambda()#2} and
# {unnamed type#3}.
LLVM_LOCAL_TYPE = re.compile(r"'(lambda|unnamed)(\d*)'")


def gnu_names(name):
    """name with each closure and unnamed type as the GNU demangler names it, so that a job's
    type reads alike in lldb and gdb."""
    if name is None or "'" not in name:
        return name
    out, position = [], 0
    for match in LLVM_LOCAL_TYPE.finditer(name):
        out.append(name[position:match.start()])
        number = int(match.group(2)) + 2 if match.group(2) else 1
        position = match.end()
        if match.group(1) == "unnamed":
            out.append("{unnamed type#%d}" % number)
            continue
        depth, end = 0, position
        for end in range(position, len(name)):
            depth += {"(": 1, ")": -1}.get(name[end], 0)
            if depth == 0:
                break
        out.append("{lambda%s#%d}" % (name[position:end + 1], number))
        position = end + 1
    return "".join(out) + name[position:]


def function_name(name):
    """A function's name as gdb gives it (model.function_name): lldb names a function of
    internal linkage outside any namespace with a leading "::" ("::die"), which gdb does
    not."""
    name = bare_name(name)
    return name[2:] if name.startswith("::") else name


class ReadFailure(Exception):
    """lldb could not read what was asked for."""


def _checked(error, what):
    if error.Fail():
        raise ReadFailure("%s: %s" % (what, error.GetCString()))


def _readable(values):
    """(name, value) of each value of an SBValueList that lldb could read."""
    for value in values:
        if value.IsValid() and value.GetError().Success():
            yield value.GetName(), value


class LldbDebugger(model.Debugger):
    """The model's questions, answered from one stopped process of lldb."""

    def __init__(self, target, process):
        self.lldb_target, self.lldb_process = target, process
        self.types = {}
        # The addresses of pointer members that children() made, by the Python ids of their
        # values: lldb gives a pointer value's target as its load address.
        self.pointer_addresses = {}

    # --- The process, its threads and frames ---

    def process(self):
        number = None
        for thread in self.lldb_process:
            number = self.signal_number(thread)
            if number:
                break
        # lldb stops a process it attaches to with SIGSTOP and says so; that stop is the
        # debugger's, not the process's, as gdb has it.
        if number == signal.SIGSTOP and self.lldb_process.GetPluginName() != "elf-core":
            number = None
        return {"program": self._program_path(), "pid": self.lldb_process.GetProcessID(),
                "signal": number or None}

    def _program_path(self):
        """The path the process was started with: the kernel copies it to the very top of the
        main thread's stack, where AT_EXECFN points, before the final null word."""
        try:
            main = next(thread for thread in self.lldb_process
                        if thread.GetThreadID() == self.lldb_process.GetProcessID())
            region = lldb.SBMemoryRegionInfo()
            _checked(self.lldb_process.GetMemoryRegionInfo(main.GetFrameAtIndex(0).GetSP(),
                                                           region), "the main thread's stack")
            end = region.GetRegionEnd() - 8
            data = self.read(end - 4096, 4096)
            if data.endswith(b"\0"):
                return model.text_of(data[:-1].rsplit(b"\0", 1)[-1])
        except (StopIteration, ReadFailure):
            pass
        return self.lldb_target.GetExecutable().fullpath

    def threads(self):
        return [(thread.GetIndexID(), thread.GetThreadID(), thread) for thread in
                sorted(self.lldb_process, key=lambda thread: thread.GetIndexID())]

    def frames(self, thread):
        count = thread.GetNumFrames()
        for index in range(count):
            frame = thread.GetFrameAtIndex(index)
            yield self._frame_record(frame)
            if frame.IsInlined():
                older = thread.GetFrameAtIndex(index + 1) if index + 1 < count else None
                if older is None or older.GetCFA() != frame.GetCFA():
                    yield self._holder_record(frame)
        # lldb says nothing when it cannot unwind further; every thread of a Linux process
        # starts in the C library's _start or clone, so a stack that ends elsewhere ends short.
        outermost = thread.GetFrameAtIndex(count - 1).GetFunctionName() if count else None
        if outermost not in THREAD_STARTS:
            raise ReadFailure("lldb's unwinding ends at frame %d (%s), short of the thread's "
                              "start" % (count - 1, outermost or "no function"))

    def _frame_record(self, frame):
        name = frame.GetFunctionName()
        line_entry = frame.GetLineEntry()
        source_file = line_entry.GetFileSpec() if line_entry.IsValid() else None
        has_file = (source_file is not None and source_file.IsValid() and
                    bool(source_file.GetFilename()))
        debug = frame.GetFunction().IsValid() or self._split(frame)
        if name and name.startswith("___lldb_unnamed_symbol"):
            name = None
        return {"pc": frame.GetPC(), "function": function_name(name) if name else None,
                "debug": debug, "file": source_file.fullpath if has_file else None,
                "path": source_file.fullpath if has_file else None,
                "line": line_entry.GetLine() if has_file else None,
                "library": frame.GetModule().GetFileSpec().GetFilename(),
                "inlined": frame.IsInlined(), "frame": frame}

    def _split(self, frame):
        """True for a frame of a function that GCC split into hot and cold parts
        (NAME and NAME.cold): its debug information is there, but lldb 16 builds no function
        from it."""
        if frame.GetFunction().IsValid() or not frame.GetLineEntry().IsValid():
            return False
        symbol = frame.GetSymbol()
        name = symbol.GetMangledName() or symbol.GetName() if symbol.IsValid() else None
        return bool(name) and self.lldb_target.FindSymbols(name + ".cold").GetSize() > 0

    def _holder_record(self, frame):
        """The frame lldb leaves out: the function that holds frame's inlined code, at the
        place where the outermost of its inlined functions is called."""
        block = frame.GetBlock()
        outermost = block
        while block.IsValid() and block.GetInlinedName() is not None:
            outermost = block
            block = block.GetParent().GetContainingInlinedBlock() \
                if block.GetParent().IsValid() else lldb.SBBlock()
        function = frame.GetFunction()
        call_file = outermost.GetInlinedCallSiteFile()
        has_file = call_file.IsValid() and bool(call_file.GetFilename())
        return {"pc": frame.GetPC(), "function": function_name(function.GetName() or ""),
                "debug": True, "file": call_file.fullpath if has_file else None,
                "path": call_file.fullpath if has_file else None,
                "line": outermost.GetInlinedCallSiteLine() or None,
                "library": frame.GetModule().GetFileSpec().GetFilename(), "inlined": False,
                "frame": (frame, outermost.GetParent())}

    def variables(self, frame):
        if isinstance(frame, tuple):
            # A holder put back: the variables of its blocks around the inlined call. One that
            # lldb cannot even make (an argument that only an entry value would give, as for
            # `this` of a function in a shared library called from the program) may hold a
            # pool in a member function of the pool: that is said, not passed over.
            frame, block = frame
            unmade = False
            while block.IsValid():
                values = block.GetVariables(frame, True, True, False, lldb.eNoDynamicValues)
                yield from _readable(values)
                unmade = unmade or any(not value.IsValid() for value in values)
                block = block.GetParent()
            function = function_name(frame.GetFunction().GetName() or "")
            if unmade and function.startswith(model.POOL_TYPE + "::"):
                raise ReadFailure("lldb cannot read the arguments of %s, `this` among them"
                                  % function)
            return
        if self._split(frame):
            raise ReadFailure(
                "lldb reads no variables of %s, nor the frames inlined into it: GCC split the "
                "function into hot and cold parts, which lldb 16 cannot read (build with "
                "-fno-reorder-blocks-and-partition)"
                % function_name(frame.GetFunctionName() or "??"))
        values = frame.GetVariables(True, True, False, True)
        yield from _readable(values)
        # One that lldb lists but cannot evaluate (an argument that only an entry value would
        # give, which gdb takes from the caller, as for `this` of the pool's waitIdle()) may
        # hold a pool: said, not passed over. One optimized out holds nothing, in gdb too.
        for value in values:
            if value.IsValid() and "DW_OP_entry_value" in (value.GetError().GetCString() or "") \
                    and self._pool_typed(value):
                raise ReadFailure("lldb cannot read %s of %s: %s" % (
                    value.GetName(), function_name(frame.GetFunctionName() or "??"),
                    (value.GetError().GetCString() or "no value").rstrip(".")))

    def _pool_typed(self, value):
        """True for a value whose type is a pool or a class derived from one, or a pointer
        or reference to one."""
        value_type = value.GetType().GetCanonicalType()
        if value_type.IsPointerType() or value_type.IsReferenceType():
            value_type = value_type.GetPointeeType() if value_type.IsPointerType() else \
                value_type.GetDereferencedType()
        return self._base_path(value_type.GetCanonicalType().GetUnqualifiedType(),
                               model.POOL_TYPE) is not None

    def variable(self, frame, name):
        if isinstance(frame, tuple):
            return dict(self.variables(frame)).get(name)
        value = frame.FindVariable(name)
        if not value.IsValid() or value.GetError().Fail():
            return None
        return value

    def signal_number(self, thread):
        if thread.GetStopReason() != lldb.eStopReasonSignal or not thread.GetStopReasonDataCount():
            return None
        return thread.GetStopReasonDataAtIndex(0) or None

    def main_source(self):
        functions = self.lldb_target.FindFunctions("main", lldb.eFunctionNameTypeFull)
        for index in range(functions.GetSize()):
            line_entry = functions.GetContextAtIndex(index).GetFunction().GetStartAddress() \
                .GetLineEntry()
            if line_entry.IsValid():
                return line_entry.GetFileSpec().fullpath
        return None

    def files(self):
        image = None
        if self.lldb_process.GetPluginName() == "elf-core":
            image = self._image_path()
        return {"program": self.lldb_target.GetExecutable().fullpath, "image": image}

    def _image_path(self):
        """The core image lldb read: lldb 16's API does not name it, but lldb maps the file
        into its own memory. A path that names no file when none is found, so that the image
        counts as unreadable rather than as a live process."""
        return elf.open_core({thread.GetThreadID() for thread in self.lldb_process}) or \
            "(the core image lldb read, which is not among the files lldb maps)"

    def has_type(self, type_name):
        found = self.lldb_target.FindFirstType(type_name)
        return found.IsValid() and found.IsTypeComplete()

    def global_value(self, name):
        value = self.lldb_target.FindFirstGlobalVariable(name)
        if not value.IsValid() or value.GetError().Fail():
            return None
        if self.kind(value) == "pointer":
            # Where a pointer is stored lldb does not always say (AddressOf() may fail, and
            # its load address is its target's): its symbol does.
            symbols = self.lldb_target.FindSymbols(name)
            for index in range(symbols.GetSize()):
                symbol = symbols.GetContextAtIndex(index).GetSymbol()
                if symbol.IsValid() and symbol.GetType() == lldb.eSymbolTypeData:
                    self.pointer_addresses[id(value)] = (
                        value, symbol.GetStartAddress().GetLoadAddress(self.lldb_target))
                    break
        return value

    # --- Values, types and memory ---

    @staticmethod
    def _type(value):
        return value.GetType().GetCanonicalType().GetUnqualifiedType()

    def kind(self, value):
        type_class = self._type(value).GetTypeClass()
        if type_class == lldb.eTypeClassPointer:
            return "pointer"
        if type_class == lldb.eTypeClassReference:
            return "reference"
        if type_class in (lldb.eTypeClassStruct, lldb.eTypeClassClass, lldb.eTypeClassUnion):
            return "struct"
        return "other"

    def type_name(self, value):
        return self._type(value).GetName()

    def target(self, value):
        pointee = value.Dereference()
        _checked(pointee.GetError(), "what %s points to" % value.GetName())
        return pointee

    def _complete(self, value):
        """value with its class's full definition. GCC describes a class with a vtable in full
        only where its key function is, so a program linked to the shared kel libraries holds a
        declaration of BoostThread and BoostThreadPool alone; lldb does not complete it from the
        library by itself."""
        value_type = self._type(value)
        if value_type.IsTypeComplete() or self.kind(value) != "struct":
            return value
        name = value_type.GetName()
        if name not in self.types:
            found = self.lldb_target.FindTypes(name)
            self.types[name] = next((found.GetTypeAtIndex(index) for index in range(found.GetSize())
                                     if found.GetTypeAtIndex(index).IsTypeComplete()), None)
        if self.types[name] is None:
            return value
        return self.value_at(self.address(value), self.types[name])

    def base(self, value, type_name):
        value = self._complete(value)
        path = self._base_path(self._type(value), type_name)
        if path is None:
            return None
        for offset, base_type in path:
            value = self.value_at(self.address(value) + offset, base_type)
        return value

    def _base_path(self, gdb_type, type_name):
        """[(offset, base type), ...] from a type down to its base class type_name."""
        if gdb_type.GetName() == type_name:
            return []
        for index in range(gdb_type.GetNumberOfDirectBaseClasses()):
            member = gdb_type.GetDirectBaseClassAtIndex(index)
            base_type = member.GetType().GetCanonicalType().GetUnqualifiedType()
            path = self._base_path(base_type, type_name)
            if path is not None:
                return [(member.GetOffsetInBytes(), base_type)] + path
        return None

    def member(self, value, name):
        value = self._complete(value).GetNonSyntheticValue()
        found = value.GetChildMemberWithName(name)
        if found.IsValid():
            return found
        for index in range(value.GetNumChildren()):
            child = value.GetChildAtIndex(index)
            if self.kind(child) == "struct":
                found = self.member(child, name)
                if found is not None:
                    return found
        return None

    def to_int(self, value):
        error = lldb.SBError()
        number = value.GetValueAsUnsigned(error, 0)
        _checked(error, "the value of %s" % value.GetName())
        return number

    def address(self, value):
        if self.kind(value) == "pointer":
            made = self.pointer_addresses.get(id(value))
            known = made[1] if made is not None and made[0] is value else None
            if known is None:
                holder = value.AddressOf()
                known = holder.GetValueAsUnsigned() if holder.IsValid() and \
                    holder.GetError().Success() else 0
            if not known:
                raise ReadFailure("%s is not in memory" % value.GetName())
            return known
        address = value.GetLoadAddress()
        if address == INVALID_ADDRESS:
            raise ReadFailure("%s is not in memory" % value.GetName())
        return address

    def size(self, value):
        return self._complete(value).GetType().GetByteSize()

    def value_at(self, address, type_name):
        value_type = type_name
        if isinstance(type_name, str):
            value_type = self.types.get(type_name)
            if value_type is None:
                value_type = self.lldb_target.FindFirstType(type_name)
                if not value_type.IsValid():
                    raise ReadFailure("no type %s in the debug information" % type_name)
                self.types[type_name] = value_type
        return self.lldb_target.CreateValueFromAddress(
            "object", lldb.SBAddress(address, self.lldb_target), value_type)

    def read(self, address, size):
        error = lldb.SBError()
        data = self.lldb_process.ReadMemory(address, size, error) if size else b""
        _checked(error, "memory at 0x%x" % address)
        if data is None or len(data) != size:
            raise ReadFailure("memory at 0x%x: the image holds %d of its %d bytes"
                              % (address, len(data or b""), size))
        return data

    def symbol(self, address):
        symbol = self.lldb_target.ResolveLoadAddress(address).GetSymbol()
        return gnu_names(symbol.GetName()) if symbol.IsValid() else None

    def data_symbol(self, address):
        symbol = self.lldb_target.ResolveLoadAddress(address).GetSymbol()
        if not symbol.IsValid() or symbol.GetType() != lldb.eSymbolTypeData:
            return None
        start = symbol.GetStartAddress().GetLoadAddress(self.lldb_target)
        return gnu_names(symbol.GetName()), address - start

    def stack_pointer(self, thread):
        return thread.GetFrameAtIndex(0).GetSP()

    def thread_pointer(self, thread):
        register = thread.GetFrameAtIndex(0).FindRegister("fs_base")
        return register.GetValueAsUnsigned() if register.IsValid() else None

    def children(self, value):
        value = self._complete(value).GetNonSyntheticValue()
        start, value_type = self.address(value), self._type(value)
        found = []
        for index in range(value_type.GetNumberOfDirectBaseClasses()):
            member = value_type.GetDirectBaseClassAtIndex(index)
            found.append((member.GetName(), self.value_at(start + member.GetOffsetInBytes(),
                                                          member.GetType()), True))
        for index in range(value_type.GetNumberOfFields()):
            member = value_type.GetFieldAtIndex(index)
            if not member.GetName():
                continue
            child = self.value_at(start + member.GetOffsetInBytes(), member.GetType())
            if self.kind(child) == "pointer":
                # Kept with the value, so that no other value takes its id.
                self.pointer_addresses[id(child)] = (child, start + member.GetOffsetInBytes())
            found.append((member.GetName(), child, False))
        return found


# --- The commands ------------------------------------------------------------------------

READINGS = render.ReadingCache()


def read_process(debugger):
    """The reading of the selected target's stopped process, read now unless this stop was
    read already, with lldb's selected thread kept."""
    target = debugger.GetSelectedTarget()
    process = target.GetProcess() if target.IsValid() else lldb.SBProcess()
    if not process.IsValid() or process.GetState() not in (lldb.eStateStopped,
                                                              lldb.eStateCrashed):
        raise ReadFailure("there is no stopped process or core image to read")

    def read():
        selected = process.GetSelectedThread()
        try:
            return model.read_process(LldbDebugger(target, process))
        finally:
            if selected.IsValid():
                process.SetSelectedThread(selected)
    return READINGS.get((process.GetUniqueID(), process.GetStopID()), read)


def _table_command(name):
    def command(debugger, argument, _context, result, _internal):
        try:
            words = shlex.split(argument)
            result.Print(render.command_output(name, words, lambda: read_process(debugger)))
        except ValueError as error:
            result.SetError(str(error))
        except Exception as failure:  # pylint: disable=broad-except
            # What keeps the whole process from being read, in one line.
            result.SetError("%s: %s" % (name, failure))
    command.__doc__ = render.help_text(name, "process", "lldb's thread index")
    command.__name__ = name.replace("-", "_")
    return command


# The commands by name, each a function that lldb calls with its command's words.
COMMANDS = {name: _table_command(name) for name in ("kel-pools", "kel-threads")}
