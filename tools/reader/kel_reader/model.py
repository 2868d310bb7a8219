# SPDX-License-Identifier: MIT
"""What a debugger shows of a program built on the kel libraries: its pools, the thread
objects they hold, where each thread is, and its exceptions.

Plain Python, with no debugger in it: a front end implements Debugger with its own API and
hands it to read_process(), which returns a records.Reading. Everything here reads memory
only, so it works on a core image as well as on a live process. The containers of libstdc++
and the kel types are walked by their members' names (MEMBERS), so every front end reads them
alike. The processes read are 64-bit little-endian ones.
"""

import os
import re
import signal

from . import elf, search
from .records import (ExceptionRecord, Frame, FreeObject, Location, Place, Pool, PoolThread,
                      PoolWorker, Problem, Process, ReadError, Reading, Signal, Thread,
                      ThreadObject, ThreadRef, ThreadState, WorkerRef)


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
    def type_name(self, value):
        """The name of value's static type."""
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
    def data_symbol(self, address):
        """(name, offset) of the variable with static storage whose storage holds address,
        its name as the debugger shows it ("g_service", "makePool()::pool"), or None."""
    def stack_pointer(self, thread):
        """The stack pointer of thread's newest frame."""
    def thread_pointer(self, thread):
        """The thread pointer of thread (x86-64's fs_base: the address of its C library
        thread control block), or None where the debugger shows none."""
    def children(self, value):
        """(name, value, is_base) of each base class part and data member of a struct
        value, in their order."""
    def memory(self, files, pid):
        """The process's writable memory for the search of memory (a search.Memory): the
        image file's, else the live process's, read through read()."""
        return search.memory_of(self, files, pid)


THREAD_TYPE = "kel::thread::BoostThread"
POOL_TYPE = "kel::thread::BoostThreadPool"
EXCEPTION_TYPE = "kel::Exception"
EXCEPTION_RECORD_TYPE = "kel::Exception::Data"
THREAD_MAIN = "kel::thread::BoostThread::main"
# A job given to the pool as a callable: a TaskThread<Callable>, read through its non-template
# base, since a debugger may find no type by the name the callable gives it (a lambda's).
TASK_THREAD = "kel::thread::detail::TaskThread<"
TASK_THREAD_BASE = "kel::thread::detail::TaskThreadBase"
# The pool's workers, which run its jobs one after another: the process's table of the pools'
# workers' states, by the slot a pool keeps in m_workerSlot, and a worker's loop, whose
# argument is its record.
WORKER_SLOTS = "kel::thread::detail::workerSlots"
SLOTS_PER_BLOCK = 256
POOL_WORKERS_TYPE = "kel::thread::detail::PoolWorkers"
WORKER_TYPE = "kel::thread::detail::Worker"
RUN_WORKER = "kel::thread::BoostThreadPool::runWorker"
THREAD_ID_COUNTER = THREAD_TYPE + "::m_threadIdCounter"
VTABLE = "vtable for "
POINTER = 8

# Every data member the model reads, by the class that declares it: the kel classes in the
# library's headers, the containers in libstdc++'s. A member renamed there is a member this
# model no longer finds (its test holds the names against the headers).
MEMBERS = {
    "kel::thread::BoostThread": ("m_threadId", "m_stopFlag", "m_thread", "m_joined",
                                 "m_claimedByPool", "m_threadIdCounter"),
    "kel::thread::BoostThreadPool": ("m_identifier", "m_runningThreads", "m_pendingThreads",
                                     "m_finishedThreads", "m_maximumRunningThreads",
                                     "m_shutdownFlag", "m_finishedThreadsTotal",
                                     "m_workerSlot"),
    "kel::thread::detail::WorkerSlots": ("blocks",),
    "kel::thread::detail::PoolWorkers": ("workers", "idle"),
    "kel::thread::detail::Worker": ("job", "toEnd", "ended"),
    "kel::Exception": ("m_list",),
    "kel::Exception::Data": ("m_what", "m_file", "m_line", "m_msg"),
    "std::atomic": ("_M_i", "_M_b", "_M_p"),
    "std::vector": ("_M_impl", "_M_start", "_M_finish"),
    "boost::scoped_ptr": ("px",),
    "boost::thread": ("thread_info",),
    "boost::shared_ptr": ("px",),
    "std::string": ("_M_string_length", "_M_dataplus", "_M_p"),
    "std::set": ("_M_t", "_M_impl", "_M_header", "_M_node_count", "_M_parent", "_M_left",
                 "_M_right"),
    "std::deque": ("_M_impl", "_M_start", "_M_finish", "_M_cur", "_M_first", "_M_last",
                   "_M_node"),
    "std::list": ("_M_impl", "_M_node", "_M_next"),
}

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


def hex_address(address):
    return "0x%x" % address


# --- Reading values ------------------------------------------------------------------------


_READ_MEMBERS = {name for names in MEMBERS.values() for name in names}


def _field(dbg, value, *path):
    """value.path[0].path[1]..., each found by member()."""
    for name in path:
        assert name in _READ_MEMBERS, "%s is read but not named in MEMBERS" % name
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


def text_of(data):
    """Bytes as a str that keeps every one of them: UTF-8 as its characters, any other byte
    B as the lone surrogate U+DC00+B (Python's "surrogateescape"), which the key's JSON
    holds as \\udcXX and the tables show as \\xXX."""
    return bytes(data).decode("utf-8", errors="surrogateescape")


def read_string(dbg, value):
    """A std::string as a Python str (text_of)."""
    length = _number(dbg, value, "_M_string_length")
    if length == 0:
        return ""
    data = _number(dbg, value, "_M_dataplus", "_M_p")
    text = text_of(dbg.read(data, min(length, MAX_STRING)))
    return text if length <= MAX_STRING else text + "..."


def read_c_string(dbg, address):
    """The string ended by a null byte at address (text_of), read in aligned pieces."""
    data = b""
    while b"\0" not in data and len(data) < MAX_STRING:
        data += dbg.read(address + len(data), 256 - (address + len(data)) % 256)
    return text_of(data.split(b"\0", 1)[0][:MAX_STRING])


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


# The size of each buffer of a std::deque of pointers in libstdc++ (__deque_buf_size).
DEQUE_BUFFER = 512


def deque_pointers(dbg, value, bound=MAX_ELEMENTS):
    """The elements of a std::deque of pointers, front first."""
    start = _field(dbg, value, "_M_impl", "_M_start")
    finish = _number(dbg, value, "_M_impl", "_M_finish", "_M_cur")
    current, first, last, node = (_number(dbg, start, name)
                                  for name in ("_M_cur", "_M_first", "_M_last", "_M_node"))
    if last - first != DEQUE_BUFFER or first % POINTER or not first <= current < last:
        raise ReadError("the std::deque's first node is not a buffer of %d bytes, as "
                        "libstdc++ makes them; it looks damaged" % DEQUE_BUFFER)
    result = []
    while current != finish:
        result.append(read_pointer(dbg, current))
        _check_length(len(result), "std::deque", bound)
        current += POINTER
        if current == last:
            node += POINTER
            current = read_pointer(dbg, node)
            if current == 0 or current % POINTER:
                raise ReadError("a node of the std::deque points to no buffer (0x%x); it "
                                "looks damaged" % current)
            last = current + DEQUE_BUFFER
    return result


def vector_pointers(dbg, value, bound=MAX_ELEMENTS):
    """The elements of a std::vector of pointers, front first."""
    start, finish = (_number(dbg, value, "_M_impl", name) for name in ("_M_start", "_M_finish"))
    if finish < start or (finish - start) % POINTER:
        raise ReadError("the std::vector's bounds are no array; it looks damaged")
    _check_length((finish - start) // POINTER, "std::vector", bound)
    return [read_pointer(dbg, address) for address in range(start, finish, POINTER)]


def list_nodes(dbg, value, bound=MAX_ELEMENTS):
    """The addresses of the elements of a std::list, front first: each is stored right after
    its node's two links."""
    head = _field(dbg, value, "_M_impl", "_M_node")
    head_address = dbg.address(head)
    node = _number(dbg, head, "_M_next")
    result = []
    while node != head_address:
        result.append(node + 2 * POINTER)
        _check_length(len(result), "std::list", bound)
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
    complete = address + read_pointer(dbg, vtable - 2 * POINTER, True)
    try:
        return dbg.value_at(complete, name), name
    except Exception:  # pylint: disable=broad-except
        if callable_of(name) is None:
            raise
        # TaskThreadBase is the job's primary base, at the start of the object.
        return dbg.value_at(complete, TASK_THREAD_BASE), name


def callable_of(type_name):
    """The type of the callable a job's dynamic type names, or None for a type that is no
    job."""
    if type_name.startswith(TASK_THREAD) and type_name.endswith(">"):
        return type_name[len(TASK_THREAD):-1].strip()
    return None


def dynamic_or_static(dbg, value):
    """dynamic(), or value and the name of its static type where its vtable names no
    class."""
    try:
        return dynamic(dbg, value)
    except Exception:  # pylint: disable=broad-except
        return value, dbg.type_name(value)


# --- The kel types ------------------------------------------------------------------------


def _flag(dbg, value, *path):
    number = _number(dbg, value, *path)
    if number not in (0, 1):
        raise ReadError("its %s holds %d, which is no bool" % (path[0], number))
    return bool(number)


# The C++ runtime's entry in a vtable for a pure virtual function.
PURE_VIRTUAL = "__cxa_pure_virtual"
# The most virtual functions of a class read, looking for one.
MAX_VIRTUALS = 32


def _abstract(dbg, vtable):
    """True when the vtable whose address point this is holds a pure virtual function: its
    class is abstract. Its entries end at the first word that points to no function."""
    for index in range(MAX_VIRTUALS):
        try:
            name = dbg.symbol(read_pointer(dbg, vtable + index * POINTER))
        except Exception:  # pylint: disable=broad-except
            return False
        if name == PURE_VIRTUAL:
            return True
        if name is None or name.startswith(VTABLE):
            return False
    return False


# Boost 1.74's boost::detail::thread_data_base, which a program's debug information only
# declares: its vtable pointer, the weak_ptr of enable_shared_from_this (which points to the
# record itself), `self` (a shared_ptr) and then the pthread_t of its thread.
THREAD_DATA_SELF, THREAD_DATA_HANDLE = 8, 40
THREAD_DATA_VTABLE = VTABLE + "boost::detail::thread_data"


def _control_block(dbg, base):
    """The pthread_t (the address of the thread control block) of the thread a started
    thread object's boost::thread holds while it runs, or None where it holds none (a thread
    ended or joined) or the record is not laid out as Boost's (its vtable is no
    boost::detail::thread_data's, or its weak pointer to itself does not point to it)."""
    try:
        boost_thread = dbg.target(_field(dbg, base, "m_thread", "px"))
        data = dbg.to_int(_field(dbg, boost_thread, "thread_info", "px"))
        if data == 0 or not (dbg.symbol(read_pointer(dbg, data)) or "").startswith(
                THREAD_DATA_VTABLE) or read_pointer(dbg, data + THREAD_DATA_SELF) != data:
            return None
        return read_pointer(dbg, data + THREAD_DATA_HANDLE)
    except Exception:  # pylint: disable=broad-except
        return None


def thread_state(dbg, thread, next_id=None):
    """The ThreadState of a thread object, given as any part of it, once it passes its
    checks: a dynamic type derived from BoostThread, an id below next_id (the process's next
    one, where known), flags that are bools and a thread handle that points to memory."""
    thread, name = dynamic(dbg, thread)
    base = dbg.base(thread, THREAD_TYPE)
    if base is None:
        raise ReadError("its dynamic type %s is not derived from %s" % (name, THREAD_TYPE))
    thread_id, address = _number(dbg, base, "m_threadId"), hex_address(dbg.address(base))
    stop_flag, handle = _flag(dbg, base, "m_stopFlag", "_M_i"), _number(dbg, base, "m_thread",
                                                                        "px")
    state = ThreadState(id=thread_id, type=name, address=address, stop_flag=stop_flag,
                        started=handle != 0, joined=_flag(dbg, base, "m_joined"),
                        callable=callable_of(name),
                        claimed=_flag(dbg, base, "m_claimedByPool", "_M_i"))
    if state.started:
        state.control_block = _control_block(dbg, base)
    if _abstract(dbg, read_pointer(dbg, dbg.address(thread))):
        raise ReadError("its dynamic type %s is abstract: no object is of it but while it is "
                        "made or destroyed" % name)
    if next_id is not None and state.id >= next_id:
        raise ReadError("its id %d is not below the process's next id %d" % (state.id, next_id))
    if state.started:
        dbg.read(handle, 1)
    return state


def read_exception(dbg, exception):
    """(the dynamic type's name, [ExceptionRecord, ...]) of a kel::Exception of any kind."""
    chain = _field(dbg, dbg.base(exception, EXCEPTION_TYPE), "m_list")
    records = []
    for address in list_nodes(dbg, chain):
        record = dbg.value_at(address, EXCEPTION_RECORD_TYPE)
        records.append(ExceptionRecord(
            what=read_string(dbg, _field(dbg, record, "m_what")),
            file=read_string(dbg, _field(dbg, record, "m_file")),
            line=dbg.to_int(_field(dbg, record, "m_line")),
            message=read_string(dbg, _field(dbg, record, "m_msg"))))
    return dynamic_or_static(dbg, exception)[1], records


# The collections of a pool, in the order every view of it lists them.
POOL_STATES = ("running", "pending", "finished")


class Checks:
    """What the values of one reading are checked against, and the problems found."""

    def __init__(self, next_id=None, bound=MAX_ELEMENTS):
        self.next_id, self.bound, self.problems = next_id, bound, []

    def add(self, what, detail, where=None):
        self.problems.append(Problem(what, detail, where))

    def failed(self, error, where):
        """Notes what raised error while where was read, and returns the reason."""
        reason = str(error) or type(error).__name__
        self.add("implausible" if isinstance(error, ReadError) else "unreadable", reason, where)
        return reason


def object_facts(dbg, thread_object, checks, where):
    """The ThreadObject of a thread main's `this`; all None with its error when it cannot be
    read or fails its checks."""
    try:
        if thread_object is None:
            raise LookupError("no `this` of its thread main can be read")
        state = thread_state(dbg, thread_object, checks.next_id)
        return ThreadObject(state.id, state.type, state.address, callable=state.callable,
                            claimed=state.claimed, control_block=state.control_block)
    except Exception as error:  # pylint: disable=broad-except
        return ThreadObject(error=checks.failed(error, where))


def _pool_entry(dbg, state, pointer, checks, pool_name):
    """One thread object a pool holds. The LWP that runs it is filled in by whoever knows
    the threads."""
    entry = PoolThread(state, address=hex_address(pointer))
    try:
        if pointer != 0:
            found = thread_state(dbg, dbg.value_at(pointer, THREAD_TYPE), checks.next_id)
            entry.id, entry.type, entry.address = found.id, found.type, found.address
            entry.stop_flag, entry.started, entry.joined = \
                found.stop_flag, found.started, found.joined
            entry.callable = found.callable
    except Exception as error:  # pylint: disable=broad-except
        entry.error = checks.failed(error, "thread object at %s, %s of pool %s"
                                    % (entry.address, state, quoted(pool_name)))
    return entry


def read_pool(dbg, pool, checks=None, places=()):
    """The Pool read from a pool's fields: its thread objects, the running ones by id (a
    std::set of pointers has no other meaningful order), the pending and finished ones in
    the order of their queues. Raises when the pool itself cannot be read; a thread object
    that cannot be read is an entry with its error."""
    checks = checks or Checks()
    name = read_string(dbg, _field(dbg, pool, "m_identifier"))
    collections = {"running": [read_pointer(dbg, node) for node in set_nodes(
                       dbg, _field(dbg, pool, "m_runningThreads"), checks.bound)],
                   "pending": deque_pointers(dbg, _field(dbg, pool, "m_pendingThreads"),
                                             checks.bound),
                   "finished": deque_pointers(dbg, _field(dbg, pool, "m_finishedThreads"),
                                              checks.bound)}
    read = Pool(name=name, address=hex_address(dbg.address(pool)), places=list(places),
                limit=_number(dbg, pool, "m_maximumRunningThreads", "_M_i"),
                shutdown=_flag(dbg, pool, "m_shutdownFlag"),
                finished_total=_number(dbg, pool, "m_finishedThreadsTotal", "_M_i"),
                counts={state: len(collections[state]) for state in POOL_STATES},
                threads=[])
    seen = {}
    for state in POOL_STATES:
        entries = []
        for pointer in collections[state]:
            if pointer == 0 or pointer in seen:
                # The pool refuses a null thread and one it holds already.
                entry = PoolThread(state, address=hex_address(pointer))
                entry.error = checks.failed(ReadError(
                    "a null pointer, which the pool never holds" if pointer == 0 else
                    "the pool holds this object twice (also %s)" % seen[pointer]),
                    "thread object at %s, %s of pool %s" % (entry.address, state,
                                                           quoted(name)))
            else:
                entry = _pool_entry(dbg, state, pointer, checks, name)
            seen.setdefault(pointer, state)
            entries.append(entry)
        if state == "running":
            entries.sort(key=lambda entry: -1 if entry.id is None else entry.id)
        read.threads += entries
    return read


def read_workers(dbg, pool, running, checks):
    """The PoolWorkers of a pool, from the process's table of workers' states; None for a pool
    that has run no job (it has no slot there). running is {address: entry} of the pool's
    running thread objects and jobs: a worker's job must be one of them. Raises when the
    table or the pool's workers' state cannot be read; a worker whose record cannot be read
    or fails its checks is an entry with its error."""
    slot = _number(dbg, pool, "m_workerSlot", "_M_i")
    if slot == 0:
        return None
    table = dbg.global_value(WORKER_SLOTS)
    if table is None:
        raise ReadError("the pool has workers (slot %d) but the debug information has no %s"
                        % (slot, WORKER_SLOTS))
    blocks = _field(dbg, table, "blocks")
    if slot // SLOTS_PER_BLOCK * POINTER >= dbg.size(blocks):
        raise ReadError("its slot %d of the workers' states is beyond the table" % slot)
    block = read_pointer(dbg, dbg.address(blocks) + slot // SLOTS_PER_BLOCK * POINTER)
    if block == 0:
        raise ReadError("its slot %d of the workers' states is in no block" % slot)
    state = read_pointer(dbg, block + slot % SLOTS_PER_BLOCK * POINTER)
    if state == 0:
        raise ReadError("its slot %d of the workers' states is empty" % slot)
    workers = dbg.value_at(state, POOL_WORKERS_TYPE)
    idle = set(vector_pointers(dbg, _field(dbg, workers, "idle"), checks.bound))
    found = []
    for address in list_nodes(dbg, _field(dbg, workers, "workers"), checks.bound):
        worker = PoolWorker(address=hex_address(address))
        try:
            record = dbg.value_at(address, WORKER_TYPE)
            job = _number(dbg, record, "job", "_M_p")
            ending, ended = _flag(dbg, record, "toEnd"), _flag(dbg, record, "ended")
            if job:
                entry = running.get(hex_address(job))
                if entry is None:
                    raise ReadError("its job 0x%x is no running job of the pool" % job)
                worker.state, worker.job, worker.job_address = "running", entry.id, entry.address
            else:
                worker.state = ("ended" if ended else "ending" if ending else
                                "idle" if address in idle else "between jobs")
        except Exception as error:  # pylint: disable=broad-except
            worker.error = checks.failed(error, "worker at %s of pool at %s"
                                         % (worker.address, hex_address(dbg.address(pool))))
        found.append(worker)
    return found


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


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


def frame_record(frame, level):
    """The Frame of one of the debugger's frame dicts, with what the location rule needs."""
    name, path, library = frame["function"], frame["path"], frame["library"]
    candidate = (frame["debug"] and bool(name) and not name.startswith(LIBRARY_NAMESPACES) and
                 not LIBRARY_OBJFILES.match(library or "") and
                 path is not None and not path.startswith(SYSTEM_SOURCE_DIRS))
    return Frame(level=level, pc=hex_address(frame["pc"]), function=name or None,
                 file=frame["file"], line=frame["line"] or None, library=library,
                 inlined=frame["inlined"], path=path, candidate=candidate)


def locate(frames, kel_dirs, root):
    """The Location of a thread whose frames these are, by the location rule
    (render.LOCATION_RULE)."""
    def place(frame, calling):
        line, path = frame.line, frame.path
        if line and root and path.startswith(root):
            path = path[len(root):]
        return Location(level=frame.level, function=frame.function, calling=calling,
                        file=path if line else None, line=line)

    for frame in frames:
        if frame.candidate and os.path.dirname(frame.path) not in kel_dirs:
            # The named function it was calling: the nearest newer frame that is no lambda.
            calling = None
            for callee in reversed(frames[:frame.level]):
                name = _short_name(callee.function or "")
                if name and not LAMBDA_NAME.search(name):
                    calling = name
                    break
            return place(frame, calling)
    for frame in frames:
        if frame.function:
            # Of no code of the program's own: the function and the library it is in, as
            # every debugger names them (their source files they name each their own way).
            return Location(level=frame.level, function=_short_name(frame.function),
                            calling=None, file=None, line=None)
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


def _read_workers(dbg, pool, facts, worker_threads, checks):
    """The workers of a pool read (facts), each with the LWP of its thread, and the job each
    runs given to that thread as its object and to the job's entry as its LWP."""
    running = {entry.address: entry for entry in facts.threads
               if entry.state == "running" and entry.error is None and entry.id is not None}
    try:
        facts.workers = read_workers(dbg, pool, running, checks)
    except Exception as error:  # pylint: disable=broad-except
        facts.workers_error = checks.failed(error, "the workers of pool at " + facts.address)
    for worker in facts.workers or []:
        thread = worker_threads.get(int(worker.address, 16))
        if thread is None:
            continue
        if worker.error is not None:
            thread.worker = WorkerRef(error=worker.error)
            continue
        worker.lwp = thread.lwp
        thread.worker = WorkerRef(pool=facts.address, state=worker.state)
        if worker.job_address is not None:
            entry = running[worker.job_address]
            entry.lwp = thread.lwp
            thread.object = ThreadObject(entry.id, entry.type, entry.address,
                                         callable=entry.callable)


# --- The objects the search of memory finds -----------------------------------------------

# How far into an object that a pointer points to a pool may sit, for naming its holder.
MAX_HOLDER_OFFSET = 65536


def _vtable_class(dbg, pointer):
    """The class a vtable address point is of, or None."""
    name = dbg.symbol(pointer) or ""
    return name[len(VTABLE):] if name.startswith(VTABLE) else None


def _kind_of_class(dbg, name, address):
    """"pool" when the class name is a pool's or derived from one, "thread" for a thread
    object's, None otherwise; address is where an object of it was found."""
    if name == POOL_TYPE:
        return "pool"
    if callable_of(name) is not None:
        return "thread"
    try:
        value = dbg.value_at(address, name)
    except Exception:  # pylint: disable=broad-except
        return None  # a class the debug information does not describe is none of kel's
    if dbg.base(value, POOL_TYPE) is not None:
        return "pool"
    return "thread" if dbg.base(value, THREAD_TYPE) is not None else None


def search_memory(dbg, checks, memory, stack_pointers):
    """The pools and thread objects in the process's writable memory, found by their vtables:
    ({address: pool value}, {address: thread object value}, the ranges left out as dead, the
    live ranges of the threads' stacks). What could not be searched is among the
    problems."""
    try:
        points, unread = memory.vtables()
        regions, _ = memory.regions()
        dead = search.dead_ranges(regions, stack_pointers)
        live = search.live_stacks(regions, stack_pointers)
        hits, missing = search.scan(memory, points, dead)
    except Exception as error:  # pylint: disable=broad-except
        checks.add("unreadable", "the process's memory could not be searched for pools and "
                   "thread objects: %s" % (str(error) or type(error).__name__))
        return None
    for path, why in unread:
        checks.add("unreadable", "the vtables of this file could not be read, so the search "
                   "of memory cannot tell its classes' objects: %s" % why, path)
    for start, size, why in missing:
        checks.add("unreadable", "%d bytes of writable memory at 0x%x were not searched for "
                   "pools and thread objects: %s" % (size, start, why))
    if not points:
        checks.add("unreadable", "no symbol table of the program or its libraries holds a "
                   "vtable, so its memory cannot be searched for pools and thread objects")
    classes, pools, objects = {}, {}, {}
    for address, pointer in hits:
        start = points[pointer]
        try:
            # The vtable's offset to top leads from a base part to the complete object.
            complete = address + read_pointer(dbg, pointer - 2 * POINTER, True)
            if start not in classes:
                name = _vtable_class(dbg, pointer)
                classes[start] = (name, name and _kind_of_class(dbg, name, complete))
            name, kind = classes[start]
            if kind is None:
                continue
            value = dynamic(dbg, dbg.value_at(complete, TASK_THREAD_BASE if
                                              callable_of(name) else name))[0] \
                if kind == "thread" else dbg.value_at(complete, name)
            part = dbg.base(value, POOL_TYPE if kind == "pool" else THREAD_TYPE)
            (pools if kind == "pool" else objects).setdefault(dbg.address(part), part)
        except Exception:  # pylint: disable=broad-except
            continue  # a word that only looks like a vtable pointer
    return pools, objects, dead, live


def _path_to(dbg, value, address, wanted):
    """([(member name, type name), ...], the part) from value down to its part at address
    that wanted(part) accepts (a base class part adds no name); None where it holds none."""
    try:
        if dbg.address(value) == address and wanted(value):
            return [], value
        if dbg.kind(value) != "struct":
            return None
        for name, child, is_base in dbg.children(value):
            start = dbg.address(child)
            if start <= address < start + dbg.size(child):
                below = _path_to(dbg, child, address, wanted)
                if below is not None:
                    return ([] if is_base else [(name, dbg.type_name(child))]) + below[0], \
                        below[1]
    except Exception:  # pylint: disable=broad-except
        pass
    return None


def _path_text(path, outer):
    """A member path within a value of the type named outer, as C++ names it, down to the
    first value of a library type (the pointer inside a std::unique_ptr is the
    unique_ptr's)."""
    names = []
    for name, type_name in path:
        if outer.startswith(LIBRARY_NAMESPACES):
            break
        names.append(name)
        outer = type_name
    return "".join("." + name for name in names)


def _is_pool(dbg):
    return lambda value: dbg.base(value, POOL_TYPE) is not None


def _through(dbg, holder, holder_address, pool_address):
    """The text after a holder's name for the pointer at holder_address within holder,
    pointing at or into an object that holds the pool at pool_address ("", ".m_pool",
    "->pool"); None where it holds no such pointer."""
    found = _path_to(dbg, holder, holder_address, lambda value: dbg.kind(value) == "pointer")
    if found is None:
        return None
    try:
        pointee = dbg.target(found[1])
        inner = _path_to(dbg, pointee, pool_address, _is_pool(dbg))
        if inner is None:
            return None
        return _path_text(found[0], dbg.type_name(holder)) + (
            "->" + _path_text(inner[0], dbg.type_name(pointee))[1:] if inner[0] else "")
    except Exception:  # pylint: disable=broad-except
        return None


# The most words that may point at or into a pool's holder that are looked at, nearest first.
MAX_HOLDERS = 64


def _holders(memory, addresses, dead, exact):
    """{pool address: [(holder address, word), ...]} of the words of writable memory that
    point at each pool or (for those not in exact) up to MAX_HOLDER_OFFSET before it, at an
    object that may hold it; nearest first, at most MAX_HOLDERS each."""
    found = {address: [] for address in addresses}
    if not addresses:
        return found
    low = min(address - (0 if address in exact else MAX_HOLDER_OFFSET) for address in addresses)
    for holder, word in search.words_within(memory, low, max(addresses), dead):
        for address in addresses:
            if word == address or (address not in exact and
                                   address - MAX_HOLDER_OFFSET <= word < address):
                found[address].append((holder, word))
    return {address: sorted(words, key=lambda hit: -hit[1])[:MAX_HOLDERS]
            for address, words in found.items()}


def _name_places(dbg, pool_address, ranges, holders, by_frames):
    """The further Places of a pool the search of memory found: the static it is or is a
    member of, and the static that holds a pointer to it or to an object it is a member of;
    and, for one that no frame holds as a pool, a pointer or a reference (by_frames false),
    the frame variable it is a member of or that holds such a pointer."""
    places, is_pool = [], _is_pool(dbg)
    for start, size, place, value in ranges if not by_frames else ():
        if start <= pool_address < start + size:
            path = _path_to(dbg, value, pool_address, is_pool)
            if path is not None:
                places.append(Place(place.storage, place.thread, place.lwp, place.function,
                                    place.variable + _path_text(path[0],
                                                                dbg.type_name(value)),
                                    "by value"))
    symbol = dbg.data_symbol(pool_address)
    if symbol is not None:
        name, offset = symbol
        value = dbg.global_value(name)
        path = _path_to(dbg, value, pool_address, is_pool) if value is not None else None
        places.append(Place("static", None, None, None, name + (
            _path_text(path[0], dbg.type_name(value)) if path is not None
            else "+%d" % offset if offset else ""),
                            "by value"))
    for holder, _ in holders:
        for start, size, place, value in ranges if not by_frames else ():
            if start <= holder < start + size:
                rest = _through(dbg, value, holder, pool_address)
                if rest is not None:
                    places.append(Place(place.storage, place.thread, place.lwp, place.function,
                                        place.variable + rest, "through a pointer"))
        symbol = dbg.data_symbol(holder)
        value = dbg.global_value(symbol[0]) if symbol is not None else None
        rest = _through(dbg, value, holder, pool_address) if value is not None else None
        if rest is not None:
            places.append(Place("static", None, None, None, symbol[0] + rest,
                                "through a pointer"))
    unique = []
    for place in places:
        if place not in unique:
            unique.append(place)
    return unique


def _pools_in_memory(dbg, memory, searched, held, found, checks):
    """The places the search of memory adds: {address: (pool, [Place, ...])} of the pools
    it found that no frame holds, and the places with static storage of those a frame holds
    (a holder by value first). A pool that nothing names is in "memory"; one in the live part
    of a stack that nothing names and that fails the pool's checks is a register a function
    saved (the address of the pool's vtable), not a pool."""
    pools, _, dead, live = searched
    addresses = set(pools) | set(found)
    ranges = _variable_ranges(dbg, held) if set(pools) - set(found) else []
    holders = _holders(memory, addresses, dead, set(found))
    named, unnamed = {}, [Place("memory", None, None, None, None, None)]
    for address in list(found) + [address for address in pools if address not in found]:
        by_frames = address in found
        pool, places = found[address] if by_frames else (pools[address], [])
        try:
            more = _name_places(dbg, address, ranges, holders[address], by_frames)
        except Exception:  # pylint: disable=broad-except
            more = []
        places = [place for place in more if place.how == "by value"] + places + \
            [place for place in more if place.how != "by value"]
        named[address] = (pool, places or unnamed)
        if not places and any(low <= address < high for low, high in live):
            try:
                read_pool(dbg, pool, Checks(checks.next_id, checks.bound))
            except Exception:  # pylint: disable=broad-except
                del named[address]
    return named


def _variable_ranges(dbg, held):
    """[(start, size, place, value), ...] of the frame variables that are in memory."""
    ranges = []
    for place, value in held:
        try:
            if dbg.kind(value) == "reference":
                continue  # its storage is not where it refers
            ranges.append((dbg.address(value), dbg.size(value), place, value))
        except Exception:  # pylint: disable=broad-except
            pass  # a variable in a register holds no object by value
    return ranges


def _not_spilled(dbg, objects, held, live):
    """The objects but those in the live part of a thread's stack outside every variable of
    its frames: there a pointer to a vtable is a register a function saved (one that held
    the address of the vtable while an object was made), not an object."""
    on_stacks = [address for address in objects
                 if any(low <= address < high for low, high in live)]
    if not on_stacks:
        return objects
    ranges = _variable_ranges(dbg, held)
    return {address: value for address, value in objects.items()
            if address not in on_stacks or
            any(start <= address < start + size for start, size, _, _ in ranges)}


def _free_object(dbg, value, address, checks):
    """The FreeObject of a thread object found in memory."""
    entry = FreeObject(address=hex_address(address))
    try:
        found = thread_state(dbg, value, checks.next_id)
        entry.id, entry.type, entry.stop_flag, entry.started, entry.joined, entry.callable = \
            found.id, found.type, found.stop_flag, found.started, found.joined, found.callable
    except Exception as error:  # pylint: disable=broad-except
        entry.error = checks.failed(error, "thread object at %s, in no pool" % entry.address)
    return entry


def signal_of(number):
    names = {int(known): known.name for known in signal.Signals}
    return None if number is None else Signal(number, names.get(number, "SIG%d" % number))


def _check_files(dbg, checks):
    """The image's own checks (elf.check_image); sets the bound of collections by the memory
    it holds."""
    files = dbg.files()
    if files["image"] is not None:
        try:
            problems, memory = elf.check_image(files["image"], files["program"])
            checks.problems += problems
            checks.bound = memory // POINTER
        except Exception as error:  # pylint: disable=broad-except
            checks.failed(error, files["image"])
    return files


# Where the C library starts a thread other than the main one.
THREAD_STARTS = ("clone", "clone3", "__clone", "__clone3")


def _check_against_notes(files, process, threads, checks):
    """For an image, the debugger's threads, pid, signal and program path held against the
    image's own notes (elf.image_process); each that differs is a problem. The pid and the
    signal are then the notes', which are the image's facts (a debugger may state pid 0, or
    the stop of its own writing of the image). Returns the notes, or None for a live
    process or where they cannot be read."""
    if files["image"] is None:
        return None
    try:
        noted = elf.image_process(files["image"])
    except Exception as error:  # pylint: disable=broad-except
        checks.failed(error, "the notes of " + files["image"])
        return None
    shown = [lwp for _, lwp, _ in threads]
    missing = [lwp for lwp in noted.lwps if lwp not in shown]
    extra = [lwp for lwp in shown if lwp not in noted.lwps]
    if missing or extra or len(shown) != len(noted.lwps):
        checks.add("implausible", "the image records %d threads (its NT_PRSTATUS notes), the "
                   "debugger shows %d%s%s" % (
                       len(noted.lwps), len(shown),
                       "; not shown: LWP " + ", ".join(map(str, missing)) if missing else "",
                       "; in no note of the image: LWP " + ", ".join(map(str, extra))
                       if extra else ""))
    if noted.pid is not None:
        if process["pid"] not in (None, 0, noted.pid):
            checks.add("implausible", "the debugger states pid %d, the image's NT_PRPSINFO %d"
                       % (process["pid"], noted.pid))
        process["pid"] = noted.pid
    signals = {number for number in (noted.signal, noted.cursig) if number}
    if len(signals) > 1:
        checks.add("implausible", "the image's NT_SIGINFO holds signal %d, its first thread's "
                   "pr_cursig %d" % (noted.signal, noted.cursig))
    if noted.signal or noted.cursig:
        process["signal"] = noted.signal or noted.cursig
    program = process["program"]
    if noted.name is not None and program is not None and \
            os.fsencode(os.path.basename(program))[:15] != noted.name:
        checks.add("implausible", "the program's path %s (its AT_EXECFN) does not end in the "
                   "name the image's NT_PRPSINFO gives the process, %s"
                   % (quoted(program), quoted(text_of(noted.name))))
    return noted


def _check_control_blocks(dbg, threads, thread_pointers, tid_offset, checks):
    """Each thread's LWP against the tid its C library thread control block holds, and the
    control block a thread object's boost::thread names against that of the thread that
    runs it."""
    for thread in threads:
        where = "thread %d (LWP %d)" % (thread.number, thread.lwp)
        block = thread_pointers.get(thread.number)
        if not block:
            continue
        if tid_offset is not None:
            try:
                tid = int.from_bytes(dbg.read(block + tid_offset, 4), "little", signed=True)
                if tid != thread.lwp:
                    checks.add("implausible", "its thread control block at 0x%x holds the tid "
                               "%d, not its LWP" % (block, tid), where)
            except Exception as error:  # pylint: disable=broad-except
                checks.failed(error, "the thread control block of " + where)
        held = thread.object
        if held is not None and held.error is None and held.control_block is not None and \
                held.control_block != block:
            checks.add("implausible", "it runs the thread object at %s (id %d), whose "
                       "boost::thread names the thread control block 0x%x, not its own 0x%x"
                       % (held.address, held.id, held.control_block, block), where)


def _check_across(threads, pools, objects, checks, searched):
    """The checks that hold the objects read against each other: each id is one object's
    (ids are unique in a process), and a thread object that a thread runs and that holds
    itself claimed by a pool is in some pool's collections (which can be told only where
    every pool was read and memory was searched)."""
    owners = {}
    held = [(entry.id, entry.address) for pool in pools for entry in pool.threads or ()
            if entry.error is None and entry.id is not None]
    held += [(thread.object.id, thread.object.address) for thread in threads
             if thread.object is not None and thread.object.error is None]
    held += [(entry.id, entry.address) for entry in objects if entry.error is None]
    for thread_id, address in held:
        owners.setdefault(thread_id, set()).add(address)
    for thread_id, addresses in sorted(owners.items()):
        if len(addresses) > 1:
            checks.add("implausible", "id %d is held by the thread objects at %s: each id is "
                       "one object's" % (thread_id, " and ".join(sorted(addresses))))
    if not searched or any(pool.error is not None for pool in pools):
        return
    in_pools = {entry.address for pool in pools for entry in pool.threads or ()}
    for thread in threads:
        held_object = thread.object
        if held_object is not None and held_object.error is None and held_object.claimed \
                and held_object.address not in in_pools:
            checks.add("implausible", "it runs the thread object at %s (id %d), which a pool "
                       "holds by its own flag, but no pool's collections hold it"
                       % (held_object.address, held_object.id),
                       "thread %d (LWP %d)" % (thread.number, thread.lwp))


def read_process(dbg):
    """The Reading of everything kel-threads, kel-pools and the key show, read in one walk
    over every thread's frames: each part that cannot be read or fails its checks is marked
    so with its error and named among the problems, and spoils nothing else."""
    checks = Checks()
    process = dbg.process()
    files = _check_files(dbg, checks)
    threads = dbg.threads()
    if not threads:
        raise ReadError("; ".join(["the inferior has no threads"] +
                                  [problem.detail for problem in checks.problems]))
    noted = _check_against_notes(files, process, threads, checks)
    if not dbg.has_type(THREAD_TYPE):
        checks.add("no-kel", "the program's debug information has no %s: it is not built on "
                   "kel, or without debug information" % THREAD_TYPE, files["program"])
    else:
        try:
            checks.next_id = dbg.to_int(dbg.global_value(THREAD_ID_COUNTER))
        except Exception as error:  # pylint: disable=broad-except
            checks.failed(error, "the process's next thread id, " + THREAD_ID_COUNTER)
    # The pools found, each once, in the order found, with every place that holds it; a
    # holder by value comes first.
    found = {}  # address -> (pool value, [Place, ...])

    def note(value, place):
        held = _held_pool(dbg, value)
        if held is not None:
            pool, address, place.how = held
            places = found.setdefault(address, (pool, []))[1]
            places.insert(0 if place.how == "by value" else len(places), place)

    read, kel_dirs, receiver = [], set(), None
    # Every variable of every frame, for naming what the search of memory finds, and each
    # thread's stack pointer, below which its stack holds nothing live.
    held, stack_pointers, thread_pointers = [], [], {}
    for number, lwp, thread in threads:
        where = "thread %d (LWP %d)" % (number, lwp)
        frames, handles, main_level, worker_level, error = [], [], None, None, None
        try:
            for frame in dbg.frames(thread):
                record = frame_record(frame, len(frames))
                if record.function is None and record.library is None:
                    raise ReadError("frame %d is at %s, in no code the process has loaded"
                                    % (record.level, record.pc))
                frames.append(record)
                handles.append(frame["frame"])
                name = record.function or ""
                if name.startswith("kel::") and record.path:
                    kel_dirs.add(os.path.dirname(record.path))
                if name == THREAD_MAIN and main_level is None:
                    main_level = record.level
                if name == RUN_WORKER and worker_level is None:
                    worker_level = record.level
                try:
                    for variable, value in dbg.variables(frame["frame"]):
                        place = Place("frame", number, lwp, record.function, variable)
                        note(value, place)
                        held.append((place, value))
                except Exception as failure:  # pylint: disable=broad-except
                    # The frames go on: only this frame's variables are not known.
                    checks.failed(failure, "%s, frame %d (%s)" % (
                        where, record.level, record.function or record.pc))
        except Exception as failure:  # pylint: disable=broad-except
            error = ("its frames were read as far as level %d: %s" % (len(frames) - 1, failure)
                     if frames else "none of its frames could be read: %s" % failure)
            checks.add("unwind", error, where)
        else:
            # Every thread but the main one starts where the C library clones it; frames
            # that end elsewhere end short, whatever the debugger says of them.
            outermost = frames[-1].function if frames else None
            if lwp != process["pid"] and outermost not in THREAD_STARTS:
                error = "its frames end at level %d (%s), short of the thread's start" % (
                    len(frames) - 1, outermost or "no function")
                checks.add("unwind", error, where)
        try:
            stack_pointers.append(dbg.stack_pointer(thread))
        except Exception:  # pylint: disable=broad-except
            pass  # its whole stack is searched
        try:
            # An image's own registers, which every debugger reads alike.
            thread_pointers[number] = noted.thread_pointers.get(lwp) if noted is not None \
                else dbg.thread_pointer(thread)
        except Exception:  # pylint: disable=broad-except
            thread_pointers[number] = None
        if noted is not None:
            # The image's first thread received the signal.
            if noted.lwps and lwp == noted.lwps[0] and process["signal"] is not None:
                receiver = ThreadRef(number, lwp)
        elif process["signal"] is not None and receiver is None:
            try:
                if dbg.signal_number(thread) == process["signal"]:
                    receiver = ThreadRef(number, lwp)
            except Exception:  # pylint: disable=broad-except
                pass  # a thread without signal information did not receive it
        thread_object = None
        if main_level is not None:
            thread_object = object_facts(dbg, _thread_object(dbg, handles[main_level::-1]),
                                         checks, "the thread object of " + where)
        elif error:  # whether it runs a thread main is not known
            thread_object = ThreadObject(
                error="its frames could not be read as far as a thread main")
        entry = Thread(number, lwp, thread_object, None, frames, error)
        if worker_level is not None and main_level is None:
            # A worker of a pool: which, and what it runs, is read with the pools.
            try:
                this = dbg.variable(handles[worker_level], "p_worker")
                if this is None:
                    raise LookupError("the record of the worker (p_worker of %s) is not "
                                      "readable in its frame" % RUN_WORKER)
                entry.worker_address = dbg.to_int(this)
            except Exception as failure:  # pylint: disable=broad-except
                entry.worker = WorkerRef(error=checks.failed(failure, "the worker of " + where))
        read.append(entry)

    searched = None
    if not any(problem.what == "no-kel" for problem in checks.problems):
        memory = dbg.memory(files, process["pid"])
        searched = search_memory(dbg, checks, memory, stack_pointers)
        if searched is not None:
            found = _pools_in_memory(dbg, memory, searched, held, found, checks)

    main_source = dbg.main_source()
    root = main_source.rsplit("/", 1)[0] + "/" if main_source else None
    for thread in read:
        thread.location = locate(thread.frames, kel_dirs, root)
    lwp_of_object = {thread.object.address: thread.lwp for thread in read
                     if thread.object is not None and thread.object.address}
    worker_threads = {thread.worker_address: thread for thread in read
                      if thread.worker_address is not None}
    pools = []
    for address, (pool, places) in found.items():
        try:
            facts = read_pool(dbg, pool, checks, places)
            for entry in facts.threads:
                entry.lwp = lwp_of_object.get(entry.address)
        except Exception as error:  # pylint: disable=broad-except
            facts = Pool(name=None, address=hex_address(address), places=places,
                         error=checks.failed(error, "pool at " + hex_address(address)))
        else:
            _read_workers(dbg, pool, facts, worker_threads, checks)
        pools.append(facts)
    for thread in worker_threads.values():
        if thread.worker is None:
            thread.worker = WorkerRef(error=checks.failed(
                ReadError("its record 0x%x is no worker of a pool whose workers were read"
                          % thread.worker_address), "the worker of thread %d (LWP %d)"
                % (thread.number, thread.lwp)))
    # The thread objects the search found that no pool holds and no thread runs.
    held_objects = {thread.object.address for thread in read if thread.object is not None} | \
        {entry.address for pool in pools for entry in pool.threads or ()}
    free = {address: value for address, value in (searched[1] if searched else {}).items()
            if hex_address(address) not in held_objects}
    objects = [_free_object(dbg, value, address, checks)
               for address, value in _not_spilled(dbg, free, held,
                                                  searched[3] if searched else []).items()]
    _check_across(read, pools, objects, checks, searched is not None)
    if searched is not None:
        _check_control_blocks(dbg, read, thread_pointers,
                              elf.pthread_tid_offset(memory.mappings()), checks)
    return Reading(complete=not checks.problems, problems=checks.problems,
                   process=Process(process["program"], process["pid"],
                                   signal_of(process["signal"]), receiver),
                   threads=read, pools=pools, objects=objects)
