# SPDX-License-Identifier: MIT
"""What one reading of a process holds, as typed records.

Each record's fields are, in their order, what the answer key holds of it; a field marked
hidden serves the reader only and stays out of the key, and an "error" stays out where it is
None. key_of() turns a reading into the key's plain data.
"""

import dataclasses
from dataclasses import dataclass, field
from typing import List, Optional


class ReadError(Exception):
    """A value that was read but cannot be what it claims to be."""


def _hidden(default=None):
    return field(default=default, metadata={"hidden": True}, compare=False)


def _optional():
    """A field the key holds only where it is not None (an entry's "error")."""
    return field(default=None, metadata={"optional": True})


def key_of(value):
    """The key's plain data of a record, a list of them, or a plain value."""
    if dataclasses.is_dataclass(value):
        found = {}
        for item in dataclasses.fields(value):
            content = getattr(value, item.name)
            if item.metadata.get("hidden") or \
                    (item.metadata.get("optional") and content is None):
                continue
            found[item.name] = key_of(content)
        return found
    if isinstance(value, (list, tuple)):
        return [key_of(item) for item in value]
    if isinstance(value, dict):
        return {name: key_of(item) for name, item in value.items()}
    return value


@dataclass
class Problem:
    """One reason the reading may fall short of the process: its kind, what happened and,
    where one applies, the place in words."""
    what: str
    detail: str
    where: Optional[str] = _optional()

    def __post_init__(self):
        self.where = self.where or None

    def text(self):
        return "%s: %s%s" % (self.what, self.detail,
                             " (%s)" % self.where if self.where else "")


@dataclass
class Signal:
    number: int
    name: str


@dataclass
class ThreadRef:
    """A thread by the debugger's number and its LWP."""
    number: int
    lwp: int


@dataclass
class Process:
    program: Optional[str]
    pid: Optional[int]
    signal: Optional[Signal]
    signal_thread: Optional[ThreadRef]


@dataclass
class Frame:
    level: int
    pc: str
    function: Optional[str]
    file: Optional[str]
    line: Optional[int]
    library: Optional[str]
    inlined: bool
    # The source file in full, and whether the frame can be a thread's location.
    path: Optional[str] = _hidden()
    candidate: bool = _hidden(False)


@dataclass
class Location:
    level: int
    function: str
    calling: Optional[str]
    file: Optional[str]
    line: Optional[int]


@dataclass
class ThreadObject:
    """The kel thread object a thread runs: all None, with the error, where it could not be
    read or failed its checks. A job given as a callable has its callable's type, as the
    debug information names it."""
    id: Optional[int] = None
    type: Optional[str] = None
    address: Optional[str] = None
    callable: Optional[str] = _optional()
    error: Optional[str] = _optional()
    # Whether a pool holds it, by its own flag, and the thread control block its
    # boost::thread names.
    claimed: bool = _hidden(False)
    control_block: Optional[int] = _hidden()


@dataclass
class WorkerRef:
    """The worker of a pool that a thread is: the pool's address and the worker's state
    (PoolWorker.state); both None, with the error, where its record cannot be read."""
    pool: Optional[str] = None
    state: Optional[str] = None
    error: Optional[str] = _optional()


@dataclass
class Thread:
    """A thread; object is the thread object it runs: the one of its thread main, or for a
    worker of a pool the job it runs (None while the worker is idle)."""
    number: int
    lwp: int
    object: Optional[ThreadObject]
    location: Optional[Location]
    frames: List[Frame]
    error: Optional[str] = _optional()
    worker: Optional[WorkerRef] = _optional()
    # The address of its worker's record, where it is a worker.
    worker_address: Optional[int] = _hidden()


@dataclass
class ThreadState:
    """What a thread object holds, once it passed its checks."""
    id: int
    type: str
    address: str
    stop_flag: bool
    started: bool
    joined: bool
    callable: Optional[str] = None
    # Whether a pool holds it (BoostThread's m_claimedByPool), and the thread control block
    # its boost::thread names (None where it names none).
    claimed: bool = False
    control_block: Optional[int] = None


@dataclass
class Place:
    """Where a pool was found: a frame's variable, or one with static storage (the variable
    itself, a member path within it, or a pointer it holds); or, for a pool that the search
    of memory found and that nothing names, "memory" with no variable."""
    storage: str
    thread: Optional[int]
    lwp: Optional[int]
    function: Optional[str]
    variable: Optional[str]
    how: Optional[str] = None


@dataclass
class PoolThread:
    """One thread object a pool holds, in its collection (state); all but state and
    address None, with the error, where it could not be read or failed its checks, and id
    None also for a null pointer."""
    state: str
    id: Optional[int] = None
    type: Optional[str] = None
    address: Optional[str] = None
    stop_flag: Optional[bool] = None
    started: Optional[bool] = None
    joined: Optional[bool] = None
    lwp: Optional[int] = None
    callable: Optional[str] = _optional()
    error: Optional[str] = _optional()


@dataclass
class Pool:
    """A pool with what it holds; where it could not be read, its error, its name, address
    and places, and None for the rest."""
    name: Optional[str]
    address: str
    places: List[Place] = field(default_factory=list)
    limit: Optional[int] = None
    shutdown: Optional[bool] = None
    finished_total: Optional[int] = None
    counts: Optional[dict] = None
    threads: Optional[List[PoolThread]] = None
    error: Optional[str] = _optional()
    # Only for a pool that has run jobs: the workers its jobs run on, or why they could not
    # be read.
    workers: Optional[List["PoolWorker"]] = _optional()
    workers_error: Optional[str] = _optional()


@dataclass
class PoolWorker:
    """A worker thread of a pool: its record's address, the LWP that runs it (None where no
    thread was matched with it), its state ("running" a job, "idle", "ending" once told to
    end, "ended", or "between jobs") and the id of the job it runs; all but address None,
    with the error, where its record cannot be read or fails its checks."""
    address: str
    lwp: Optional[int] = None
    state: Optional[str] = None
    job: Optional[int] = None
    error: Optional[str] = _optional()
    job_address: Optional[str] = _hidden()


@dataclass
class FreeObject:
    """A thread object that the search of memory found, that no pool holds and no thread
    runs (one never started, or started, ended and joined); all but address None, with the
    error, where it could not be read or failed its checks."""
    id: Optional[int] = None
    type: Optional[str] = None
    address: Optional[str] = None
    stop_flag: Optional[bool] = None
    started: Optional[bool] = None
    joined: Optional[bool] = None
    callable: Optional[str] = _optional()
    error: Optional[str] = _optional()


@dataclass
class Reading:
    """Everything kel-threads, kel-pools and the key show of one stop of a process."""
    complete: bool
    problems: List[Problem]
    process: Process
    threads: List[Thread]
    pools: List[Pool]
    objects: List[FreeObject] = field(default_factory=list)


@dataclass
class ExceptionRecord:
    """One record of a kel::Exception's chain."""
    what: str
    file: str
    line: int
    message: str
