# SPDX-License-Identifier: MIT
# kel_model.py - what a debugger shows of a program built on the kel libraries: its pools,
# the thread objects they hold, where each thread is, and the answer key of an image.
#
# Plain Python, with no debugger in it: a front end (tools/gdb/kel_gdb.py, or one for another
# debugger) implements Debugger below with its own API and hands it to read_process(); the
# renderings (render_pools, render_threads, render_key) work on the plain data that returns.
# Everything here reads memory only, so it works on a core image as well as on a live process.
# The containers of libstdc++ and the kel types are walked by their members' names, so every
# front end reads them alike. The images read are of 64-bit little-endian processes.

import json
import os
import re
import signal
import struct


class Debugger:
    """What the model asks of a debugger; a front end implements every method. Threads,
    frames and values are the front end's own handles, which the model only passes back.
    Any method may raise any exception where memory or debug information cannot be read;
    the model catches it for the part it was reading."""

    def process(self):
        """{"program": its path as the process named it at its start, "pid": int, "signal":
        the number of the signal that ended an image's process or stopped a live one, or
        None}."""
    def threads(self):
        """[(number, lwp, thread), ...] in the order of the debugger's thread numbers."""
    def frames(self, thread):
        """The frames of thread, newest first: an iterable that may raise where unwinding
        stops, of dicts: "pc" (int); "function" (its name as the debugger shows it, or
        None); "debug" (true when the function has debug information); "file" (the source
        file as the debug information names it) and "path" (in full), or None; "line" (or
        None); "library" (the file name, without directory, of the object holding the
        code, or None); "inlined" (bool); "frame" (the handle)."""
    def variables(self, frame):
        """(name, value) of the locals and arguments of frame, innermost scope first."""
    def variable(self, frame, name):
        """The variable or argument name of frame; None when it has none or it was
        optimized out."""
    def signal_number(self, thread):
        """si_signo of the signal information thread holds, or None."""
    def static_variables(self, type_name):
        """(name, value) of the variables with static storage whose type names type_name."""
    def main_source(self):
        """The full path of the source file that defines main(), or None."""
    def files(self):
        """{"program": the path of the program file the debugger read, "image": that of the
        core image, or None for a live process}."""
    def has_type(self, type_name):
        """True when the program's debug information defines the class type_name."""
    def global_value(self, name):
        """The variable with static storage of this qualified name (a class's static data
        member too), or None when there is none."""

    # Values, typedefs looked through, and memory.
    def kind(self, value):
        """"pointer", "reference", "struct" or "other"."""
    def target(self, value):
        """What a pointer or reference value points to."""
    def base(self, value, type_name):
        """The type_name part of value (itself, or a direct or indirect base class of its
        static type); None when its type is neither type_name nor derived from it."""
    def member(self, value, name):
        """The data member name of a struct value, also where it sits in a base class or in
        a member of struct type (as the payload of std::atomic does); None when none."""
    def to_int(self, value):
        """An integer, bool, enum or pointer value as an int."""
    def address(self, value):
        """The address of value in memory."""
    def size(self, value):
        """The size in bytes of value's type."""
    def value_at(self, address, type_name):
        """The object of type type_name at address."""
    def read(self, address, size):
        """size bytes of memory at address."""
    def symbol(self, address):
        """The name of the symbol whose storage holds address ("vtable for X"), or None."""


THREAD_TYPE = "kel::thread::BoostThread"
POOL_TYPE = "kel::thread::BoostThreadPool"
THREAD_MAIN = "kel::thread::BoostThread::main"
VTABLE = "vtable for "
POINTER = 8

# Frames of these routines end the process; a thread inside one of them is reported there.
PROCESS_END_FUNCTIONS = ("abort", "__GI_abort", "__libc_abort")
# Bounds for reading from memory that may be damaged or not yet initialised: a container
# longer than this (for an image, than one pointer per word of memory it holds), or a longer
# string, is reported as damaged or cut short.
MAX_ELEMENTS = 100000
MAX_STRING = 4096
# Lambdas, and templates instantiated for them, as the compilers name them: GCC
# "...::<lambda()>" or a bare "operator()", Clang "...::$_2" or "'lambda'".
LAMBDA_NAME = re.compile(r"<lambda|\$_\d+|'lambda|^operator\(\)$")


class ReadError(Exception):
    """A value that was read but cannot be what it claims to be."""


# --- Reading values ------------------------------------------------------------------------


def _field(dbg, value, *path):
    """value.path[0].path[1]..., each found by member()."""
    for name in path:
        found = dbg.member(value, name)
        if found is None:
            raise ReadError("no member %s in the value read" % name)
        value = found
    return value


def _number(dbg, value, *path):
    return dbg.to_int(_field(dbg, value, *path))


def read_pointer(dbg, address, signed=False):
    return int.from_bytes(dbg.read(address, POINTER), "little", signed=signed)


def _check_length(count, what, bound):
    if count > bound:
        raise ReadError("the %s holds more than %d elements; it looks damaged" % (what, bound))


def read_string(dbg, value):
    """A std::string as a Python str."""
    length = _number(dbg, value, "_M_string_length")
    if length == 0:
        return ""
    data = _number(dbg, value, "_M_dataplus", "_M_p")
    text = bytes(dbg.read(data, min(length, MAX_STRING))).decode("utf-8", errors="replace")
    return text if length <= MAX_STRING else text + "..."


def set_nodes(dbg, value, bound=MAX_ELEMENTS):
    """The addresses of the elements of a std::set, in the set's order (in order from the
    tree's root): each is stored right after its node's links, the size of the header. The
    tree's links must close: as many nodes as it counts, each child's parent its parent."""
    impl = _field(dbg, value, "_M_t", "_M_impl")
    header = _field(dbg, impl, "_M_header")
    count = _number(dbg, impl, "_M_node_count")
    _check_length(count, "std::set", bound)
    parent, left, right = (dbg.address(_field(dbg, header, name)) - dbg.address(header)
                           for name in ("_M_parent", "_M_left", "_M_right"))
    root = _number(dbg, header, "_M_parent")
    result, below, node, up = [], [], root, dbg.address(header)
    while below or node:
        while node:
            if read_pointer(dbg, node + parent) != up:
                raise ReadError("a node of the std::set does not link back to its parent; "
                                "it looks damaged")
            below.append(node)
            _check_length(len(below), "std::set", count)
            node, up = read_pointer(dbg, node + left), node
        node = below.pop()
        result.append(node + dbg.size(header))
        _check_length(len(result), "std::set", count)
        node, up = read_pointer(dbg, node + right), node
    if len(result) != count:
        raise ReadError("the std::set counts %d elements, its tree links %d; it looks damaged"
                        % (count, len(result)))
    return result


def deque_pointers(dbg, value, bound=MAX_ELEMENTS):
    """The elements of a std::deque of pointers, front first."""
    start = _field(dbg, value, "_M_impl", "_M_start")
    finish = _number(dbg, value, "_M_impl", "_M_finish", "_M_cur")
    current, first, last, node = (_number(dbg, start, name)
                                  for name in ("_M_cur", "_M_first", "_M_last", "_M_node"))
    per_node = last - first
    if per_node <= 0 or per_node % POINTER or not first <= current < last:
        raise ReadError("the std::deque's first node is not a buffer; it looks damaged")
    result = []
    while current != finish:
        result.append(read_pointer(dbg, current))
        _check_length(len(result), "std::deque", bound)
        current += POINTER
        if current == last:
            node += POINTER
            current = read_pointer(dbg, node)
            last = current + per_node
    return result


def list_nodes(dbg, value):
    """The addresses of the elements of a std::list, front first: each is stored right after
    its node's two links."""
    head = _field(dbg, value, "_M_impl", "_M_node")
    head_address = dbg.address(head)
    node = _number(dbg, head, "_M_next")
    result = []
    while node != head_address:
        result.append(node + 2 * POINTER)
        _check_length(len(result), "std::list", MAX_ELEMENTS)
        node = read_pointer(dbg, node)
    return result


def dynamic(dbg, value):
    """(value seen as its complete object, that object's type name), typed by the vtable it
    points to in the program's debug information; raises when no class of it has that
    vtable."""
    address = dbg.address(value)
    vtable = read_pointer(dbg, address)
    name = dbg.symbol(vtable) or ""
    if not name.startswith(VTABLE):
        raise ReadError("its vtable pointer 0x%x is not that of a class" % vtable)
    name = name[len(VTABLE):]
    # The vtable's offset-to-top leads from a base part to the complete object.
    return dbg.value_at(address + read_pointer(dbg, vtable - 2 * POINTER, True), name), name


# --- The kel types ------------------------------------------------------------------------


def _flag(dbg, value, *path):
    number = _number(dbg, value, *path)
    if number not in (0, 1):
        raise ReadError("its %s holds %d, which is no bool" % (path[0], number))
    return bool(number)


def thread_state(dbg, thread, next_id=None):
    """id, dynamic type, address (of its BoostThread part), stop flag, started and joined of
    a thread object, given as any part of it, once they pass their checks: a dynamic type
    derived from BoostThread, an id below next_id (the process's next one, where known),
    flags that are bools and a thread handle that points to memory."""
    thread, name = dynamic(dbg, thread)
    base = dbg.base(thread, THREAD_TYPE)
    if base is None:
        raise ReadError("its dynamic type %s is not derived from %s" % (name, THREAD_TYPE))
    facts = {"id": _number(dbg, base, "m_threadId"), "type": name,
             "address": _hex(dbg.address(base)), "stop_flag": _flag(dbg, base, "m_stopFlag", "_M_i"),
             "started": _number(dbg, base, "m_thread", "px") != 0,
             "joined": _flag(dbg, base, "m_joined")}
    if next_id is not None and facts["id"] >= next_id:
        raise ReadError("its id %d is not below the process's next id %d" % (facts["id"], next_id))
    if facts["started"]:
        dbg.read(_number(dbg, base, "m_thread", "px"), 1)
    return facts


# The collections of a pool, in the order every view of it lists them.
POOL_STATES = ("running", "pending", "finished")


def _hex(address):
    return "0x%x" % address


class Checks:
    """What the values of one reading are checked against, and the problems found: each
    {"what", "detail"} and, where one applies, "where"."""

    def __init__(self, next_id=None, bound=MAX_ELEMENTS):
        self.next_id, self.bound, self.problems = next_id, bound, []

    def add(self, what, detail, where=None):
        self.problems.append(dict({"what": what, "detail": detail},
                                  **({"where": where} if where else {})))

    def failed(self, error, where):
        """Notes what raised error while where was read, and returns the reason."""
        reason = str(error) or type(error).__name__
        self.add("implausible" if isinstance(error, ReadError) else "unreadable", reason, where)
        return reason


OBJECT_FIELDS = ("id", "type", "address")
ENTRY_FIELDS = OBJECT_FIELDS + ("stop_flag", "started", "joined")


def object_facts(dbg, thread_object, checks, where):
    """id, dynamic type and address of a thread object; all None with "error" when it cannot
    be read or fails its checks."""
    try:
        if thread_object is None:
            raise LookupError("no `this` of its thread main can be read")
        facts = thread_state(dbg, thread_object, checks.next_id)
        return {name: facts[name] for name in OBJECT_FIELDS}
    except Exception as error:  # pylint: disable=broad-except
        return dict(dict.fromkeys(OBJECT_FIELDS), error=checks.failed(error, where))


def _pool_entry(dbg, state, pointer, checks, pool_name):
    """One thread object a pool holds: its collection, id, dynamic type, address and flags.
    The LWP that runs it is filled in by whoever knows the threads."""
    entry = dict({"state": state}, **dict.fromkeys(ENTRY_FIELDS), lwp=None)
    entry["address"] = _hex(pointer)
    try:
        if pointer != 0:
            entry.update(thread_state(dbg, dbg.value_at(pointer, THREAD_TYPE), checks.next_id))
    except Exception as error:  # pylint: disable=broad-except
        entry["error"] = checks.failed(error, "thread object at %s, %s of pool %s"
                                       % (entry["address"], state, pool_name))
    return entry


def read_pool(dbg, pool, checks=None):
    """The facts of one pool, read from its fields: name, address, limit (0 for none),
    shutdown flag, finished total, counts, and its thread objects, the running ones by id
    (a std::set of pointers has no other meaningful order), the pending and finished ones
    in the order of their queues. Raises when the pool itself cannot be read; a thread
    object that cannot be read is an entry with "error"."""
    checks = checks or Checks()
    name = read_string(dbg, _field(dbg, pool, "m_identifier"))
    collections = {"running": [read_pointer(dbg, node) for node in set_nodes(
                       dbg, _field(dbg, pool, "m_runningThreads"), checks.bound)],
                   "pending": deque_pointers(dbg, _field(dbg, pool, "m_pendingThreads"),
                                             checks.bound),
                   "finished": deque_pointers(dbg, _field(dbg, pool, "m_finishedThreads"),
                                              checks.bound)}
    facts = {"name": name, "address": _hex(dbg.address(pool)),
             "limit": _number(dbg, pool, "m_maximumRunningThreads", "_M_i"),
             "shutdown": _flag(dbg, pool, "m_shutdownFlag"),
             "finished_total": _number(dbg, pool, "m_finishedThreadsTotal", "_M_i"),
             "counts": {state: len(collections[state]) for state in POOL_STATES},
             "threads": []}
    for state in POOL_STATES:
        entries = [_pool_entry(dbg, state, pointer, checks, quoted(name))
                   for pointer in collections[state]]
        if state == "running":
            entries.sort(key=lambda entry: -1 if entry["id"] is None else entry["id"])
        facts["threads"] += entries
    return facts


# --- The image file -----------------------------------------------------------------------

PT_LOAD, PT_NOTE, ET_CORE = 1, 4, 4
NT_GNU_BUILD_ID, NT_AUXV, NT_FILE, AT_PHDR = 3, 6, 0x46494C45, 3


def _program_headers(header, read):
    """(type, offset, vaddr, filesz, memsz) of each program header of the ELF file with this
    header that read(offset, size) holds whole, and whether it holds them all."""
    phoff, = struct.unpack_from("<Q", header, 32)
    phentsize, phnum = struct.unpack_from("<HH", header, 54)
    table = read(phoff, phentsize * phnum)
    return ([struct.unpack_from("<I4xQQ8xQQ", table, index * phentsize)
             for index in range(len(table) // phentsize)], len(table) == phentsize * phnum)


class _Elf:
    """The program headers and notes of a 64-bit little-endian ELF file, read as far as the
    file holds them."""

    def __init__(self, path):
        self.file = open(path, "rb")  # pylint: disable=consider-using-with
        self.size = os.fstat(self.file.fileno()).st_size
        header = self.read(0, 64)
        problem = ("not an ELF file" if header[:4] != b"\x7fELF" else
                   "an ELF file cut short within its header" if len(header) < 64 else
                   "not a 64-bit little-endian ELF file" if header[4:6] != b"\x02\x01" else
                   "an ELF file without program headers"
                   if struct.unpack_from("<H", header, 54)[0] < 56 else None)
        if problem:
            self.file.close()
            raise ReadError(problem)
        self.type = struct.unpack_from("<H", header, 16)[0]
        self.segments, self.whole = _program_headers(header, self.read)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.file.close()

    def read(self, offset, size):
        self.file.seek(offset)
        return self.file.read(size)

    def notes(self, data):
        """(type, name, description) of each note in data."""
        offset = 0
        while offset + 12 <= len(data):
            namesz, descsz, kind = struct.unpack_from("<III", data, offset)
            name = data[offset + 12:offset + 12 + namesz].rstrip(b"\0")
            start = offset + 12 + (namesz + 3) // 4 * 4
            yield kind, name, data[start:start + descsz]
            offset = start + (descsz + 3) // 4 * 4

    def file_notes(self):
        for kind, offset, _, filesz, _ in self.segments:
            if kind == PT_NOTE:
                yield from self.notes(self.read(offset, filesz))

    def memory(self, address, size):
        """size bytes of the process's memory at address as the image holds them; b"" when
        the image does not hold them."""
        for kind, offset, vaddr, filesz, _ in self.segments:
            if kind == PT_LOAD and vaddr <= address and address + size <= vaddr + filesz:
                return self.read(offset + address - vaddr, size)
        return b""


def _build_id(notes):
    return next((desc.hex() for kind, name, desc in notes
                 if kind == NT_GNU_BUILD_ID and name == b"GNU"), None)


def _image_build_id(image):
    """The build id of the program's ELF image in the core's memory: the first page of the
    main mapping (the file mapped at offset 0 that holds the program headers, AT_PHDR) and
    the notes its headers point to. None when the image does not hold them."""
    notes = {kind: desc for kind, _, desc in image.file_notes()}
    auxv = notes.get(NT_AUXV, b"")
    phdr = dict(struct.iter_unpack("<QQ", auxv[:len(auxv) // 16 * 16])).get(AT_PHDR)
    mappings = notes.get(NT_FILE)
    if phdr is None or mappings is None:
        return None
    count, _ = struct.unpack_from("<QQ", mappings)
    ranges = [struct.unpack_from("<QQQ", mappings, 16 + 24 * index) for index in range(count)]
    names = mappings[16 + 24 * count:].split(b"\0")
    holder = next((names[index] for index, (start, end, _) in enumerate(ranges)
                   if start <= phdr < end), None)
    base = min((start for index, (start, _, page) in enumerate(ranges)
                if names[index] == holder and page == 0), default=None)
    header = image.memory(base, 64) if base is not None else b""
    if len(header) < 64 or header[:4] != b"\x7fELF" or \
            struct.unpack_from("<H", header, 54)[0] < 56:
        return None
    segments, _ = _program_headers(header, lambda offset, size: image.memory(base + offset,
                                                                              size))
    bias = base - min((vaddr for kind, _, vaddr, _, _ in segments if kind == PT_LOAD),
                      default=0)
    return _build_id(note for kind, _, vaddr, filesz, _ in segments if kind == PT_NOTE
                     for note in image.notes(image.memory(bias + vaddr, filesz)))


def image_error(path):
    """Why path cannot be read as a core image at all, or None."""
    if not os.path.exists(path):
        return "no such file: %s" % path
    if os.path.isdir(path) or os.path.getsize(path) == 0:
        return "%s: %s, not a core image" % (path, "a directory" if os.path.isdir(path)
                                               else "an empty file")
    try:
        with _Elf(path) as image:
            if image.type != ET_CORE:
                return "%s: an ELF file but not a core image" % path
            if not image.whole:
                return "%s: a core image cut short within its program headers, at %d bytes" % (
                    path, image.size)
            # The notes hold every thread's registers: cut within them, no thread can be
            # trusted, whatever a debugger makes of the rest.
            cut = [offset + filesz for kind, offset, _, filesz, _ in image.segments
                   if kind == PT_NOTE and offset + filesz > image.size]
            if cut:
                return "%s: a core image cut short within its notes, at %d of %d bytes" % (
                    path, image.size, cut[0])
    except (OSError, ReadError) as error:
        return "%s: %s, not a core image" % (path, error)
    return None


def check_image(image_path, program_path, checks):
    """Notes what keeps the image from being read whole or from matching the program: a file
    shorter than its own program headers say, and a program whose GNU build id is not the
    one the image holds for its main mapping (or no build id to compare). Returns the
    number of bytes of memory the image holds."""
    with _Elf(image_path) as image:
        needed = max((offset + filesz for _, offset, _, filesz, _ in image.segments), default=0)
        if image.size < needed:
            checks.add("truncated", "the image is truncated at %d of %d bytes: what follows "
                       "may be short of it" % (image.size, needed), image_path)
        image_id = _image_build_id(image)
        memory = sum(memsz for kind, _, _, _, memsz in image.segments if kind == PT_LOAD)
    try:
        with _Elf(program_path) as program:
            program_id = _build_id(program.file_notes())
    except (OSError, ReadError):
        program_id = None
    if image_id is None or program_id is None:
        lacking = ("neither the program nor the image's main mapping holds a GNU build id"
                   if image_id is program_id else "the %s holds no GNU build id" %
                   ("program" if image_id else "image's main mapping"))
        checks.add("no-build-id", lacking + ", so whether the program is the one the image "
                   "was made of cannot be checked",
                   program_path if image_id else image_path)
    elif image_id != program_id:
        checks.add("mismatch", "the program's build id %s is not the image's %s: the image is "
                   "not of this program" % (program_id, image_id), program_path)
    return memory


# --- Where a thread is: the one location rule -------------------------------------------

# The program's own code is what is left once these are taken away: the functions of the kel
# libraries and of Boost and the C and C++ runtime (by namespace, by the library they were
# loaded from, by the system headers they were inlined from), the files in the directories of
# kel's own sources (a lambda inside a kel function carries no namespace in its name, nor, in
# lldb, a function inlined from a namespace without a linkage name, such as kindsOnly), and
# code without debug information.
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
# The help of kel-threads, given the debugger's words for what it reads and for its numbers
# of threads.
THREADS_HELP = """List the threads of the %s with the kel thread objects they run.

Usage: kel-threads [-json]

One line per thread: %s, the LWP, the id and dynamic type of the thread
object it runs ("-" and "(not a thread object)" for the others), its location, and the
function there with the one it was calling.

""" + LOCATION_RULE


# A qualifier after a function's parameter list (not the end of the name of operator& or
# operator&&).
TRAILING_QUALIFIER = re.compile(r"(?<!operator)( const| volatile| &&| &|&&|&)$")


def function_name(name):
    """A function's name as a debugger prints it with its signature, without the parameter
    list, the qualifiers after it and a return type: "void f<int>(int) const" is "f<int>"."""
    name = name.strip()
    while TRAILING_QUALIFIER.search(name):
        name = TRAILING_QUALIFIER.sub("", name).rstrip()
    if name.endswith(")") and not name.endswith("operator()"):
        depth = 0
        for index in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[index], 0)
            if depth == 0:
                name = name[:index]
                break
    depth, start = 0, 0
    for index, char in enumerate(name):
        depth += {"<": 1, "(": 1, ">": -1, ")": -1}.get(char, 0)
        if char == " " and depth == 0:
            start = index + 1
    return name[start:]


def _short_name(name):
    return "abort" if name in PROCESS_END_FUNCTIONS else name


def _frame_facts(frame, level):
    """What the key tells of one frame; the keys that start with "_" serve the location
    rule and stay out of the key."""
    name, path, library = frame["function"], frame["path"], frame["library"]
    candidate = (frame["debug"] and bool(name) and not name.startswith(LIBRARY_NAMESPACES) and
                 not LIBRARY_OBJFILES.match(library or "") and
                 path is not None and not path.startswith(SYSTEM_SOURCE_DIRS))
    return {"level": level, "pc": _hex(frame["pc"]), "function": name or None,
            "file": frame["file"], "line": frame["line"] or None, "library": library,
            "inlined": frame["inlined"], "_path": path, "_candidate": candidate}


def _locate(frames, kel_dirs, root):
    """The location of a thread whose frames these are, by LOCATION_RULE."""
    def place(frame, calling):
        line = frame["line"]
        path = frame["_path"]
        if line and root and path.startswith(root):
            path = path[len(root):]
        return {"level": frame["level"], "function": frame["function"], "calling": calling,
                "file": path if line else None, "line": line}

    for frame in frames:
        if frame["_candidate"] and os.path.dirname(frame["_path"]) not in kel_dirs:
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


# --- The process, read once --------------------------------------------------------------


def _thread_object(dbg, handles):
    """The thread object whose thread main runs in the first of these frames (the others are
    newer): `this` there or, where it was optimized away, in the frames it called; None when
    it is nowhere readable."""
    for handle in handles:
        try:
            this = dbg.variable(handle, "this")
            if this is not None and dbg.kind(this) == "pointer":
                thread = dbg.base(dbg.target(this), THREAD_TYPE)
                if thread is not None:
                    return thread
        except Exception:  # pylint: disable=broad-except
            pass
    return None


def _held_pool(dbg, value):
    """(pool, its address, how) when value is a pool (or a class derived from one), a
    pointer to one or a reference to one; None otherwise and for null pointers."""
    try:
        kind, how = dbg.kind(value), "by value"
        if kind == "reference":
            value, how = dbg.target(value), "by reference"
        elif kind == "pointer":
            if dbg.base(dbg.target(value), POOL_TYPE) is None or dbg.to_int(value) == 0:
                return None
            value, how = dbg.target(value), "through a pointer"
        pool = dbg.base(value, POOL_TYPE)
        return None if pool is None else (pool, dbg.address(pool), how)
    except Exception:  # pylint: disable=broad-except
        return None


def signal_facts(number):
    names = {int(known): known.name for known in signal.Signals}
    return None if number is None else {"number": number,
                                        "name": names.get(number, "SIG%d" % number)}


def read_process(dbg):
    """Everything kel-threads, kel-pools and the key show, read in one walk over every
    thread's frames, as plain data: each part that cannot be read or fails its checks is
    marked so with its "error" and named in "problems", and spoils nothing else."""
    checks = Checks()
    process, files = dbg.process(), dbg.files()
    if files["image"] is not None:
        try:
            checks.bound = check_image(files["image"], files["program"], checks) // POINTER
        except Exception as error:  # pylint: disable=broad-except
            checks.failed(error, files["image"])
    threads = dbg.threads()
    if not threads:
        raise ReadError("; ".join(["the inferior has no threads"] +
                                  [problem["detail"] for problem in checks.problems]))
    kel = dbg.has_type(THREAD_TYPE)
    if not kel:
        checks.add("no-kel", "the program's debug information has no %s: it is not built on "
                   "kel, or without debug information" % THREAD_TYPE, files["program"])
    else:
        try:
            checks.next_id = dbg.to_int(dbg.global_value(THREAD_TYPE + "::m_threadIdCounter"))
        except Exception as error:  # pylint: disable=broad-except
            checks.failed(error, "the process's next thread id, %s::m_threadIdCounter"
                          % THREAD_TYPE)
    # The pools found, each once, in the order found, with every place that holds it; a
    # holder by value comes first.
    found = {}  # address -> (pool value, [place, ...])

    def note(value, place):
        held = _held_pool(dbg, value)
        if held is not None:
            pool, address, place["how"] = held
            places = found.setdefault(address, (pool, []))[1]
            places.insert(0 if place["how"] == "by value" else len(places), place)

    read, kel_dirs, receiver = [], set(), None
    for number, lwp, thread in threads:
        where = "thread %d (LWP %d)" % (number, lwp)
        frames, handles, main_level, error = [], [], None, None
        try:
            for frame in dbg.frames(thread):
                facts = _frame_facts(frame, len(frames))
                if facts["function"] is None and facts["library"] is None:
                    raise ReadError("frame %d is at %s, in no code the process has loaded"
                                    % (facts["level"], facts["pc"]))
                frames.append(facts)
                handles.append(frame["frame"])
                name = facts["function"] or ""
                if name.startswith("kel::") and facts["_path"]:
                    kel_dirs.add(os.path.dirname(facts["_path"]))
                if name == THREAD_MAIN and main_level is None:
                    main_level = facts["level"]
                try:
                    for variable, value in dbg.variables(frame["frame"]):
                        note(value, {"storage": "frame", "thread": number, "lwp": lwp,
                                     "function": facts["function"], "variable": variable})
                except Exception as failure:  # pylint: disable=broad-except
                    # The frames go on: only this frame's variables are not known.
                    checks.failed(failure, "%s, frame %d (%s)" % (
                        where, facts["level"], facts["function"] or facts["pc"]))
        except Exception as failure:  # pylint: disable=broad-except
            error = ("its frames were read as far as level %d: %s" % (len(frames) - 1, failure)
                     if frames else "none of its frames could be read: %s" % failure)
            checks.add("unwind", error, where)
        if process["signal"] is not None and receiver is None:
            try:
                if dbg.signal_number(thread) == process["signal"]:
                    receiver = {"number": number, "lwp": lwp}
            except Exception:  # pylint: disable=broad-except
                pass  # a thread without signal information did not receive it
        thread_object = None
        if main_level is not None:
            thread_object = object_facts(dbg, _thread_object(dbg, handles[main_level::-1]),
                                         checks, "the thread object of " + where)
        elif error:  # whether it runs a thread main is not known
            thread_object = dict(dict.fromkeys(OBJECT_FIELDS),
                                 error="its frames could not be read as far as a thread main")
        read.append(dict({"number": number, "lwp": lwp, "object": thread_object,
                          "location": None, "frames": frames},
                         **({"error": error} if error else {})))
    try:
        for variable, value in dbg.static_variables("BoostThreadPool"):
            note(value, {"storage": "static", "thread": None, "lwp": None,
                         "function": None, "variable": variable})
    except Exception as error:  # pylint: disable=broad-except
        checks.failed(error, "static storage")

    main_source = dbg.main_source()
    root = main_source.rsplit("/", 1)[0] + "/" if main_source else None
    for thread in read:
        thread["location"] = _locate(thread["frames"], kel_dirs, root)
    lwp_of_object = {thread["object"]["address"]: thread["lwp"] for thread in read
                     if thread["object"] is not None and thread["object"]["address"]}
    pool_facts = []
    for address, (pool, places) in found.items():
        address = _hex(address)
        try:
            facts = read_pool(dbg, pool, checks)
            for entry in facts["threads"]:
                entry["lwp"] = lwp_of_object.get(entry["address"])
        except Exception as error:  # pylint: disable=broad-except
            facts = dict(dict.fromkeys(("name", "limit", "shutdown", "finished_total",
                                        "counts", "threads")), address=address,
                         error=checks.failed(error, "pool at " + address))
        pool_facts.append(dict(name=facts.pop("name"), address=facts.pop("address"),
                               places=places, **facts))
    return {"complete": not checks.problems, "problems": checks.problems,
            "process": {"program": process["program"], "pid": process["pid"],
                        "signal": signal_facts(process["signal"]), "signal_thread": receiver},
            "threads": read, "pools": pool_facts}


# --- The two renderings: tables and the key ----------------------------------------------

KEY_SCHEMA = "kel-answer-key"
KEY_VERSION = 2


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
        items = list(value.items() if isinstance(value, dict) else enumerate(value))
        if any(isinstance(item, (dict, list)) and item for _, item in items):
            inner = indent + "  "
            parts = [inner + (json.dumps(name) + ": " if isinstance(value, dict) else "") +
                     _json(item, inner) for name, item in items]
            brackets = "{}" if isinstance(value, dict) else "[]"
            return brackets[0] + "\n" + ",\n".join(parts) + "\n" + indent + brackets[1]
    return json.dumps(value)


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


def render_key(reading):
    return _json(dict({"schema": KEY_SCHEMA, "version": KEY_VERSION},
                      **_public(reading))) + "\n"


def problem_text(problem):
    return "%s: %s%s" % (problem["what"], problem["detail"],
                         " (%s)" % problem["where"] if "where" in problem else "")


def problem_lines(reading):
    """The lines both tables begin with: one for each problem of the reading."""
    return ["kel: problem: " + problem_text(problem) for problem in reading["problems"]]


def render_threads(reading):
    row = "%-4s %-8s %-4s %-22s  %-20s  %s\n"
    lines = [line + "\n" for line in problem_lines(reading)]
    lines.append(row % ("#", "LWP", "id", "type", "location", "function"))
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
        if "error" in thread:
            function += " [not read whole: %s]" % thread["error"]
        lines.append(row % (thread["number"], thread["lwp"], thread_id, type_name, location,
                            function))
    return "".join(lines)


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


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
    lines = problem_lines(reading)
    if not reading["pools"]:
        # "No pool" is a fact only where everything was read.
        return "\n".join(lines + ["kel-pools: no %s in the frames of the %d threads or in "
                                   "static storage%s" % (POOL_TYPE, len(reading["threads"]),
                                   "" if reading["complete"] else
                                   " as far as they could be read")]) + "\n"
    # Which thread runs an object is known only where every thread's object is.
    objects_known = not any(thread["object"] and "error" in thread["object"]
                            for thread in reading["threads"])
    for pool in reading["pools"]:
        places = pool["places"]
        if "error" in pool:
            lines.append("pool at %s: %s: unreadable (%s)" % (pool["address"],
                                                               _place_text(places[0]),
                                                               pool["error"]))
            continue
        lines.append("pool %s: %s" % (quoted(pool["name"]), _place_text(places[0])))
        lines += ["  also " + _place_text(place) for place in places[1:]]
        lines.append("  limit %s; %s; finished total %d" % (
            "none" if pool["limit"] == 0 else pool["limit"],
            ", ".join("%s %d" % (state, pool["counts"][state]) for state in POOL_STATES),
            pool["finished_total"]))
        for entry in pool["threads"]:
            if "error" in entry:
                lines.append("  %-9s unreadable thread object at %s (%s)"
                             % (entry["state"], entry["address"], entry["error"]))
                continue
            if entry["id"] is None:
                lines.append("  %-9s null" % entry["state"])
                continue
            runs = ("LWP %d" % entry["lwp"] if entry["lwp"] is not None
                    else NOT_IN_MAIN[entry["state"]] if objects_known else "LWP not known")
            lines.append("  %-9s id %-4d %-22s %s" % (entry["state"], entry["id"],
                                                      entry["type"], runs))
    return "\n".join(lines) + "\n"
