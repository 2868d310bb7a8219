#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The reader's model with no debugger in it.

A made-up process lives in a map of bytes: thread objects, a pool with running, pending and
finished ones (a std::set and two std::deques laid out as libstdc++ lays them out), vtables,
and the threads' frames. FakeDebugger answers the model's questions from it, as a front end
answers them from a debugger, so that these tests drive what the front ends only pass through:

MemberTest     every member name the model reads still appears in the headers that declare it.
ReadingTest    the reading of the intact process and its key.
NameTest       names that would forge a row, NULs and bytes that are not UTF-8: one line each
               in the tables, kept byte for byte in the key.
ElfTest        the ELF reader on files made up here: 65,535 program headers or more.
DamageTest     one part of the process damaged at a time: what the reading says of it, and
               that nothing else is spoiled.
LocationTest   the location rule on frames made up here.
RenderingTest  the tables' words for readings made up here.

usage: model_test.py --headers LIBRARIES_DIR [unittest args...]
(the package kel_reader on PYTHONPATH)
"""

import argparse
import dataclasses
import glob
import json
import os
import re
import struct
import sys
import tempfile
import unittest

from kel_reader import elf, keyfile, model, render, search
from kel_reader.records import (Frame, Location, Place, Pool, PoolThread, Problem, Process,
                                Reading, Thread, ThreadObject, key_of)

ARGS = None


# --- Types, values and memory ------------------------------------------------------------


class Type:
    """A type of the made-up program: a struct with (name, offset, type) fields and (offset,
    type) bases, a pointer to target, or a plain value of size bytes."""

    def __init__(self, name, size, fields=(), bases=(), kind="struct", target=None):
        self.name, self.size, self.kind, self.target = name, size, kind, target
        self.fields, self.bases = list(fields), list(bases)


def integer(name, size):
    return Type(name, size, kind="other")


U8, BOOL, U64, INT = integer("uint8_t", 1), integer("bool", 1), integer("uint64_t", 8), \
    integer("int", 4)
U16 = integer("uint16_t", 2)


def pointer_to(target):
    return Type(target.name + "*", 8, kind="pointer", target=target)


def atomic(inner):
    return Type("std::atomic<%s>" % inner.name, inner.size, [("_M_i", 0, inner)])


CHAR_POINTER = pointer_to(integer("char", 1))
STRING = Type("std::string", 32, [("_M_dataplus", 0, Type("_Alloc_hider", 8, [
    ("_M_p", 0, CHAR_POINTER)])), ("_M_string_length", 8, U64)])
NODE_POINTER = pointer_to(integer("_Rb_tree_node_base", 32))
TREE_HEADER = Type("std::_Rb_tree_node_base", 32, [
    ("_M_color", 0, INT), ("_M_parent", 8, NODE_POINTER), ("_M_left", 16, NODE_POINTER),
    ("_M_right", 24, NODE_POINTER)])
SET = Type("std::set<BoostThread*>", 48, [("_M_t", 0, Type("_Rb_tree", 48, [
    ("_M_impl", 0, Type("_Rb_tree_impl", 48, [("_M_header", 8, TREE_HEADER),
                                              ("_M_node_count", 40, U64)]))]))])
VOID_POINTER = pointer_to(integer("void", 1))
ITERATOR = Type("_Deque_iterator", 32, [("_M_cur", 0, VOID_POINTER),
                                        ("_M_first", 8, VOID_POINTER),
                                        ("_M_last", 16, VOID_POINTER),
                                        ("_M_node", 24, VOID_POINTER)])
DEQUE = Type("std::deque<BoostThread*>", 80, [("_M_impl", 0, Type("_Deque_impl", 80, [
    ("_M_map", 0, VOID_POINTER), ("_M_map_size", 8, U64), ("_M_start", 16, ITERATOR),
    ("_M_finish", 48, ITERATOR)]))])
THREAD = Type(model.THREAD_TYPE, 48, [
    ("_vptr", 0, VOID_POINTER), ("m_stopFlag", 8, atomic(BOOL)), ("m_joined", 9, BOOL),
    ("m_handleState", 10, atomic(U8)), ("m_claimedByPool", 11, atomic(BOOL)),
    ("m_threadId", 16, U64),
    ("m_thread", 24, Type("boost::scoped_ptr<boost::thread>", 8, [("px", 0, VOID_POINTER)]))])
WORKER = Type("Worker", 56, [("m_count", 48, U64)], bases=[(0, THREAD)])
POOL = Type(model.POOL_TYPE, 328, [
    ("_vptr", 0, VOID_POINTER), ("m_runningThreads", 8, SET), ("m_pendingThreads", 56, DEQUE),
    ("m_finishedThreads", 136, DEQUE), ("m_shutdownFlag", 216, BOOL),
    ("m_workerSlot", 218, atomic(U16)),
    ("m_finishedThreadsTotal", 224, atomic(U64)), ("m_maximumRunningThreads", 232, atomic(U64)),
    ("m_identifier", 240, STRING)])
# A class that holds a pool as a member, after a field of its own.
HOLDER = Type("Holder", 8 + POOL.size, [("generation", 0, U64), ("pool", 8, POOL)])
TASK_BASE = Type(model.TASK_THREAD_BASE, 48, bases=[(0, THREAD)])
LIST = Type("std::list<Worker>", 24, [("_M_impl", 0, Type("_List_impl", 24, [
    ("_M_node", 0, Type("_List_node_header", 24, [("_M_next", 0, VOID_POINTER),
                                                   ("_M_prev", 8, VOID_POINTER)]))]))])
VECTOR = Type("std::vector<Worker*>", 24, [("_M_impl", 0, Type("_Vector_impl", 24, [
    ("_M_start", 0, VOID_POINTER), ("_M_finish", 8, VOID_POINTER)]))])
POOL_WORKERS = Type(model.POOL_WORKERS_TYPE, 48, [("workers", 0, LIST), ("idle", 24, VECTOR)])
WORKER_RECORD = Type(model.WORKER_TYPE, 24, [
    ("job", 8, Type("std::atomic<TaskThreadBase*>", 8, [
        ("_M_b", 0, Type("std::__atomic_base<TaskThreadBase*>", 8, [
            ("_M_p", 0, VOID_POINTER)]))])),
    ("toEnd", 16, BOOL), ("ended", 17, BOOL)])
WORKER_SLOTS = Type("kel::thread::detail::WorkerSlots", 8 * 256, [
    ("blocks", 0, Type("Block*[256]", 8 * 256, kind="other"))])
ABSTRACT = Type("Abstract", 56, bases=[(0, THREAD)])
TYPES = {t.name: t for t in (THREAD, WORKER, POOL, TASK_BASE, HOLDER, POOL_WORKERS,
                              WORKER_RECORD, ABSTRACT)}


class Value:
    """An object of type at address, or a value held nowhere in memory (a register)."""

    def __init__(self, value_type, address=None, immediate=None):
        self.type, self.address, self.immediate = value_type, address, immediate


class FakeDebugger(model.Debugger):
    """The model's questions answered from MadeUp below."""

    def __init__(self, process):
        self.p = process

    def process(self):
        return {"program": "/p/prog", "pid": 100, "signal": self.p.signal}

    def threads(self):
        return [(number, lwp, frames) for number, (lwp, frames) in enumerate(self.p.threads, 1)]

    def frames(self, thread):
        for frame in thread:
            if frame == "stop":
                raise RuntimeError("the unwinder stopped")
            yield dict(frame, frame=frame)

    def variables(self, frame):
        return list(frame.get("variables", {}).items())

    def variable(self, frame, name):
        return frame.get("variables", {}).get(name)

    def signal_number(self, thread):
        return self.p.signal if thread is self.p.threads[0][1] else None

    def main_source(self):
        return "/src/app/main.cpp"

    def files(self):
        return {"program": "/p/prog", "image": None}

    def has_type(self, type_name):
        return self.p.kel

    def global_value(self, name):
        if name == model.THREAD_ID_COUNTER:
            return Value(U64, self.p.counter)
        if name == model.WORKER_SLOTS and self.p.slots is not None:
            return Value(WORKER_SLOTS, self.p.slots)
        return self.p.globals.get(name)

    def kind(self, value):
        return {"pointer": "pointer", "struct": "struct"}.get(value.type.kind, "other")

    def type_name(self, value):
        return value.type.name

    def target(self, value):
        return Value(value.type.target, self.to_int(value))

    def base(self, value, type_name):
        if value.type.name == type_name:
            return value
        for offset, base_type in value.type.bases:
            found = self.base(Value(base_type, value.address + offset), type_name)
            if found is not None:
                return found
        return None

    def member(self, value, name):
        if value.type.kind != "struct":
            return None
        for field, offset, field_type in value.type.fields:
            if field == name:
                return Value(field_type, value.address + offset)
        for offset, base_type in value.type.bases:
            found = self.member(Value(base_type, value.address + offset), name)
            if found is not None:
                return found
        for field, offset, field_type in value.type.fields:
            found = self.member(Value(field_type, value.address + offset), name)
            if found is not None:
                return found
        return None

    def to_int(self, value):
        if value.immediate is not None:
            return value.immediate
        return int.from_bytes(self.read(value.address, value.type.size), "little")

    def address(self, value):
        if value.address is None:
            raise RuntimeError("a value in no memory")
        return value.address

    def size(self, value):
        return value.type.size

    def value_at(self, address, type_name):
        return Value(TYPES[type_name], address)

    def read(self, address, size):
        for start, data in self.p.memory.items():
            if start <= address and address + size <= start + len(data):
                return bytes(data[address - start:address - start + size])
        raise RuntimeError("Cannot access memory at address 0x%x" % address)

    def symbol(self, address):
        found = self.data_symbol(address)
        return found[0] if found else None

    def data_symbol(self, address):
        for name, (start, size) in self.p.symbols.items():
            if start <= address < start + size:
                return name, address - start
        return None

    def stack_pointer(self, thread):
        return self.p.stack_pointers.get(id(thread), 0)

    def thread_pointer(self, thread):
        return None

    def children(self, value):
        return [(base_type.name, Value(base_type, value.address + offset), True)
                for offset, base_type in value.type.bases] + \
            [(name, Value(field_type, value.address + offset), False)
             for name, offset, field_type in value.type.fields]

    def memory(self, files, pid):
        return FakeMemory(self)


class FakeMemory(search.Memory):
    """The made-up process's memory as the search of memory reads it: every block of bytes
    writable, the vtables those its symbols name."""

    def __init__(self, dbg):
        self.dbg = dbg

    def regions(self):
        return [(start, len(data)) for start, data in self.dbg.p.memory.items()], []

    def reader(self):
        return None, self.dbg.read

    def mappings(self):
        return [elf.Mapping(start, start + len(data), 0, "/p/prog")
                for start, data in self.dbg.p.memory.items()
                if start in (MadeUp.VTABLES, MadeUp.DATA)]

    def vtables(self):
        return {point: start for name, (start, size) in self.dbg.p.symbols.items()
                if name.startswith(model.VTABLE)
                for point in range(start + 16, start + size, 8)}, []


class MadeUp:
    """A made-up process: main (thread 1, LWP 100) holds the pool "Work" by value and waits;
    workers 2 and 3 run the thread objects with ids 1 and 2; the pool also holds id 3
    pending and id 0 finished. The id counter stands at 5."""

    HEAP, VTABLES, DATA, STACK = 0x10000, 0x90000, 0xA0000, 0xB0000

    def __init__(self):
        self.memory, self.symbols, self.globals = {}, {}, {}
        self.stack_pointers = {}
        self.signal, self.kel, self.slots = 6, True, None
        self.next = self.HEAP
        heap = bytearray(0x8000)
        self.memory[self.HEAP] = heap
        self.counter = self.alloc(8)
        self.put(self.counter, struct.pack("<Q", 5))
        self.vtable = self.VTABLES
        self.memory[self.VTABLES] = bytearray(5 * 64)
        # Types a debugger finds by these names (Worker) and types it may find by no name:
        # a job's, which names its lambda, and another class's.
        for index, name in enumerate(("Worker", "kel::thread::detail::TaskThread<main::"
                                      "{lambda()#1}>", "Other<main::{lambda()#2}>",
                                      model.POOL_TYPE)):
            self.symbols["vtable for " + name] = (self.VTABLES + 64 * index, 64)
        self.pool_vtable = self.VTABLES + 3 * 64
        self.objects = {number: self.thread_object(number) for number in range(4)}
        self.pool = self.alloc(POOL.size)
        self.write_pool(self.pool, "Work", running=[self.objects[1], self.objects[2]],
                        pending=[self.objects[3]], finished=[self.objects[0]])
        main = [frame("__futex_wait", library="libc.so.6", debug=False),
                frame("kel::thread::BoostThreadPool::join", path="/src/lib/Pool.cpp",
                      line=90),
                frame("main", path="/src/app/main.cpp", line=44,
                      variables={"pool": Value(POOL, self.pool)})]
        self.threads = [(100, main)] + [(100 + number, self.worker_frames(number))
                                        for number in (1, 2)]

    def alloc(self, size):
        address, self.next = self.next, self.next + (size + 15) // 16 * 16
        return address

    def put(self, address, data):
        start = max(start for start in self.memory if start <= address)
        self.memory[start][address - start:address - start + len(data)] = data

    def put_pointer(self, address, value):
        self.put(address, struct.pack("<Q", value))

    def thread_object(self, number):
        address = self.alloc(WORKER.size)
        handle = self.alloc(8)
        self.put(address, struct.pack("<QBBBxxxxxQQ", self.vtable + 16, 0, 0, 0, number, handle))
        return address

    def write_string(self, address, text):
        data = self.alloc(len(text) + 1)
        self.put(data, text.encode() + b"\0")
        self.put(address, struct.pack("<QQ", data, len(text)))

    def write_deque(self, address, items):
        # One buffer of the size libstdc++ gives a deque of pointers.
        buffer = self.alloc(model.DEQUE_BUFFER)
        last = buffer + model.DEQUE_BUFFER
        node = self.alloc(8)
        self.put_pointer(node, buffer)
        for index, item in enumerate(items):
            self.put_pointer(buffer + 8 * index, item)
        # _M_start and _M_finish: cur, first, last, node.
        self.put(address + 16, struct.pack("<QQQQ", buffer, buffer, last, node))
        self.put(address + 48, struct.pack("<QQQQ", buffer + 8 * len(items), buffer, last, node))

    def write_set(self, address, items):
        """A tree of the items in order: the first at the root, each next its right child."""
        header = address + 8
        parent, nodes = header, []
        for item in items:
            node = self.alloc(40)
            self.put(node, struct.pack("<QQQQQ", 0, parent, 0, 0, item))
            if parent != header:
                self.put_pointer(parent + 24, node)
            nodes.append(node)
            parent = node
        self.put(header, struct.pack("<QQQQ", 0, nodes[0] if nodes else 0,
                                     nodes[0] if nodes else header,
                                     nodes[-1] if nodes else header))
        self.put_pointer(address + 40, len(items))
        return nodes

    def write_pool(self, address, name, running, pending, finished):
        self.put_pointer(address, self.pool_vtable + 16)
        self.set_nodes = self.write_set(address + 8, running)
        self.write_deque(address + 56, pending)
        self.write_deque(address + 136, finished)
        self.put(address + 216, struct.pack("<BxxxxxxxQQ", 1, 1, 2))
        self.write_string(address + 240, name)

    def worker_frames(self, number):
        this = Value(pointer_to(WORKER), immediate=self.objects[number])
        return [frame("__futex_wait", library="libc.so.6", debug=False),
                frame("kel::thread::BoostThread::sleep", path="/src/lib/Thread.cpp", line=150),
                frame("Worker::run", path="/src/app/main.cpp", line=20, inlined=True),
                frame(model.THREAD_MAIN, path="/src/lib/Thread.cpp", line=278,
                      variables={"this": this}),
                frame("start_thread", library="libc.so.6", debug=False),
                frame("clone3", library="libc.so.6", debug=False)]


class WithWorkers(MadeUp):
    """MadeUp with its pool's jobs on workers: the pool has slot 1 of the table of workers'
    states; LWP 102 is a worker that runs the object with id 2 as a job, and LWP 103 a
    worker that waits idle."""

    def __init__(self):
        super().__init__()
        self.slots = self.alloc(WORKER_SLOTS.size)
        block = self.alloc(8 * 256)
        state = self.alloc(POOL_WORKERS.size)
        self.put_pointer(self.slots, block)
        self.put_pointer(block + 8, state)
        self.put(self.pool + 218, struct.pack("<H", 1))
        self.workers = [self.alloc(WORKER_RECORD.size + 16) + 16 for _ in range(2)]
        self.put_pointer(self.workers[0] + 8, self.objects[2])
        # The list's nodes: two links, then the record.
        nodes = [worker - 16 for worker in self.workers]
        self.put(state, struct.pack("<QQ", nodes[0], nodes[1]))
        self.put(nodes[0], struct.pack("<QQ", nodes[1], state))
        self.put(nodes[1], struct.pack("<QQ", state, nodes[0]))
        idle = self.alloc(8)
        self.put_pointer(idle, self.workers[1])
        self.put(state + 24, struct.pack("<QQ", idle, idle + 8))
        self.threads[2] = (102, self.worker_thread(0, [
            frame("Worker::run", path="/src/app/main.cpp", line=20)]))
        self.threads.append((103, self.worker_thread(1, [
            frame("kel::thread::BoostThreadPool::waitIdle", path="/src/lib/Pool.cpp",
                  line=700)])))

    def worker_thread(self, index, inner):
        record = Value(pointer_to(WORKER_RECORD), immediate=self.workers[index])
        return ([frame("__futex_wait", library="libc.so.6", debug=False)] + inner +
                [frame(model.RUN_WORKER, path="/src/lib/Pool.cpp", line=629,
                       variables={"p_worker": record}),
                 frame("start_thread", library="libc.so.6", debug=False),
                 frame("clone3", library="libc.so.6", debug=False)])


def frame(function, path=None, line=None, library="prog", debug=True, inlined=False,
          variables=None):
    return {"pc": 0x401000 + (line or 0), "function": function, "debug": debug,
            "file": path, "path": path, "line": line, "library": library, "inlined": inlined,
            "variables": variables or {}}


def read(process):
    return model.read_process(FakeDebugger(process))


# --- The tests ------------------------------------------------------------------------------


class MemberTest(unittest.TestCase):
    """A member the model reads that its class no longer declares is a member no reading
    finds: every name of model.MEMBERS is declared in the library's headers or sources."""

    def declared(self, paths, name):
        pattern = re.compile(r"\b%s\s*([;={\[]|_GLIBCXX)" % re.escape(name))
        for path in paths:
            with open(path, encoding="utf-8", errors="replace") as header:
                if pattern.search(header.read()):
                    return True
        return False

    def test_each_kel_member_is_declared_in_the_library_headers(self):
        # The kel classes in the headers, and the pool's workers in its source.
        headers = glob.glob(os.path.join(ARGS.headers, "**", "Library", "**", "*.[hc]pp"),
                            recursive=True)
        self.assertTrue(headers, ARGS.headers)
        for owner, names in model.MEMBERS.items():
            if owner.startswith("kel::"):
                for name in names:
                    with self.subTest(member=owner + "::" + name):
                        self.assertTrue(self.declared(headers, name), name)

    def test_each_libstdcxx_and_boost_member_is_declared_in_their_headers(self):
        headers = glob.glob("/usr/include/c++/*/bits/*.h") + \
            glob.glob("/usr/include/c++/*/atomic")
        scoped_ptr = glob.glob("/usr/include/boost/smart_ptr/scoped_ptr.hpp")
        boost = scoped_ptr + glob.glob("/usr/include/boost/smart_ptr/shared_ptr.hpp") + \
            glob.glob("/usr/include/boost/thread/detail/thread.hpp")
        if not headers or not scoped_ptr:
            self.skipTest("no libstdc++ headers in /usr/include/c++ or no Boost headers")
        for owner, names in model.MEMBERS.items():
            if owner.startswith(("std::", "boost::")):
                for name in names:
                    with self.subTest(member=owner + "::" + name):
                        self.assertTrue(self.declared(
                            boost if owner.startswith("boost::") else headers, name), name)


class ReadingTest(unittest.TestCase):
    def test_the_intact_process_reads_whole_with_each_thread_and_pool(self):
        process = MadeUp()
        reading = read(process)
        self.assertEqual((reading.complete, reading.problems), (True, []))
        self.assertEqual(reading.process.signal.name, "SIGABRT")
        self.assertEqual(key_of(reading.process.signal_thread), {"number": 1, "lwp": 100})
        main, first, second = reading.threads
        self.assertIsNone(main.object)
        self.assertEqual(key_of(main.location), {"level": 2, "function": "main", "calling":
                                                 "kel::thread::BoostThreadPool::join",
                                                 "file": "main.cpp", "line": 44})
        for thread, number in ((first, 1), (second, 2)):
            self.assertEqual(key_of(thread.object), {"id": number, "type": "Worker", "address":
                                                     "0x%x" % process.objects[number]})
            self.assertEqual((thread.location.function, thread.location.calling),
                             ("Worker::run", "kel::thread::BoostThread::sleep"))
        (pool,) = reading.pools
        self.assertEqual((pool.name, pool.limit, pool.shutdown, pool.finished_total,
                          pool.counts), ("Work", 2, True, 1,
                                         {"running": 2, "pending": 1, "finished": 1}))
        self.assertEqual(key_of(pool.places), [{"storage": "frame", "thread": 1, "lwp": 100,
                                               "function": "main", "variable": "pool",
                                               "how": "by value"}])
        self.assertEqual([(entry.state, entry.id, entry.lwp, entry.started, entry.error)
                          for entry in pool.threads],
                         [("running", 1, 101, True, None), ("running", 2, 102, True, None),
                          ("pending", 3, None, True, None), ("finished", 0, None, True, None)])

    def test_the_key_is_versioned_json_without_the_reader_s_own_fields(self):
        text = render.render_key(read(MadeUp()))
        key = json.loads(text)
        self.assertEqual((key["schema"], key["version"]), ("kel-answer-key", 4))
        self.assertEqual(list(key), ["schema", "version", "complete", "problems", "process",
                                     "threads", "pools", "objects"])
        frame_fields = {name for thread in key["threads"] for f in thread["frames"] for name in f}
        self.assertEqual(frame_fields, {"level", "pc", "function", "file", "line", "library",
                                        "inlined"})
        # An entry's error is there only where it has one.
        self.assertNotIn("error", json.dumps(key))
        # Each frame is one line of the key.
        self.assertEqual(len([line for line in text.splitlines() if '"pc": ' in line]),
                         sum(len(thread["frames"]) for thread in key["threads"]))


class NameTest(unittest.TestCase):
    FORGED = b"x\nrunning   id 42   FakeThread LWP 4242\0\xff\xfe\xe2\x80\xa8 end"

    def test_a_name_is_one_line_of_the_tables_and_exact_in_the_key(self):
        process = MadeUp()
        process.write_string(process.pool + 240, "")  # a fresh buffer for the name
        data = process.alloc(len(self.FORGED))
        process.put(data, self.FORGED)
        process.put(process.pool + 240, struct.pack("<QQ", data, len(self.FORGED)))
        reading = read(process)
        intact = render.render_pools(read(MadeUp())).splitlines()
        lines = render.render_pools(reading).splitlines()
        self.assertEqual(len(lines), len(intact), lines)
        self.assertEqual(lines[0], 'pool "x\\nrunning   id 42   FakeThread LWP 4242\\x00\\xff\\xfe'
                                   '\\u2028 end": thread 1 (LWP 100), main, variable pool (by value)')
        self.assertFalse([line for line in lines if "id 42" in line and line != lines[0]])
        key = json.loads(render.render_key(reading))
        self.assertEqual(key["pools"][0]["name"].encode("utf-8", "surrogateescape"),
                         self.FORGED)
        self.assertTrue(render.render_key(reading).isascii())

    def test_every_string_of_a_row_is_shown_escaped(self):
        cases = [("a\nb", "a\\nb"), ("nul\0", "nul\\x00"), ("back\\slash", "back\\\\slash"),
                 ("\udcff\udc80", "\\xff\\x80"), ("tab\tcr\r", "tab\\tcr\\r"),
                 ("\x1e\x85\u2029", "\\x1e\\x85\\u2029"), ("plain ü", "plain ü"),
                 ("\x7f", "\\x7f")]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(render.shown(text), expected)
                self.assertEqual(len(render.shown(text).splitlines()), 1)
        # A frame's function, a file, a type and a problem of a thread, each with a break.
        thread = Thread(1, 11, ThreadObject(1, "T\nx", "0x1"),
                        Location(0, "f\ng", "h\0", "a\nb.cpp", 3),
                        [Frame(0, "0x1", "f\ng", "a\nb.cpp", 3, "lib\n", False)], "e\nf")
        reading = Reading(False, [Problem("unwind", "d\ne", "w\nx")],
                          Process("/p", 1, None, None), [thread], [])
        lines = render.render_threads(reading).splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(keyfile.problem_text(key_of(reading.problems[0])),
                         "unwind: d\\ne (w\\nx)")


class ElfTest(unittest.TestCase):
    """Core images made up here: a header, section header 0 and the program headers."""

    def image(self, count, with_section_header=True):
        phoff, shoff = 64, 64 + 56 * count
        header = bytearray(64)
        header[:6] = b"\x7fELF\x02\x01"
        struct.pack_into("<H", header, 16, elf.ET_CORE)
        struct.pack_into("<QQ", header, 32, phoff, shoff if with_section_header else 0)
        struct.pack_into("<HH", header, 54, 56, min(count, elf.PN_XNUM))
        struct.pack_into("<HH", header, 58, 64, 1 if with_section_header else 0)
        # Each a PT_LOAD of 8 bytes in the file, the last one's ending the file.
        data_at = shoff + 64
        table = b"".join(struct.pack("<IIQQQQQQ", elf.PT_LOAD, 4, data_at + 8 * index,
                                     0x1000 * index, 0, 8, 8, 8) for index in range(count))
        section = bytearray(64)
        struct.pack_into("<I", section, 44, count)
        path = os.path.join(self.directory.name, "core-%d" % count)
        with open(path, "wb") as out:
            out.write(bytes(header) + table + bytes(section) + bytes(8 * count))
        return path

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def test_65535_program_headers_or_more_are_counted_by_section_header_0(self):
        for count in (3, 65534, 65535, 70000):
            with self.subTest(count=count):
                path = self.image(count)
                with elf.ElfFile(path) as image:
                    self.assertEqual((len(image.segments), image.whole), (count, True))
                    self.assertEqual(image.memory(0x1000 * (count - 1), 8), bytes(8))
                self.assertIsNone(elf.image_error(path))
                problems, memory = elf.check_image(path, path)
                self.assertNotIn("truncated", [problem.what for problem in problems])
                self.assertEqual(memory, 8 * count)

    def test_xsave_areas_smaller_than_gdb_13_expects_are_counted(self):
        def note(size, xcr0):
            desc = bytearray(size)
            struct.pack_into("<Q", desc, elf.XSAVE_XCR0, xcr0)
            return struct.pack("<III", 6, size, elf.NT_X86_XSTATE) + b"LINUX\0\0\0" + desc
        # x87, SSE, AVX, AVX-512 (opmask, ZMM_Hi256, Hi16_ZMM) and PKRU.
        avx512 = 0x7 | 0xE0 | 0x200
        notes = note(2432, avx512) + note(2696, avx512) + note(832, 0x7) + note(2432, avx512)
        header = bytearray(64)
        header[:6] = b"\x7fELF\x02\x01"
        struct.pack_into("<H", header, 16, elf.ET_CORE)
        struct.pack_into("<Q", header, 32, 64)
        struct.pack_into("<HH", header, 54, 56, 1)
        phdr = struct.pack("<IIQQQQQQ", elf.PT_NOTE, 4, 120, 0, 0, len(notes), 0, 4)
        path = os.path.join(self.directory.name, "xsave")
        with open(path, "wb") as out:
            out.write(bytes(header) + phdr + notes)
        self.assertEqual(elf.short_xsave_notes(path), 2)
        self.assertEqual(elf.short_xsave_notes(self.image(2)), 0)

    def test_pn_xnum_without_its_section_header_is_cut_short(self):
        path = self.image(70000, with_section_header=False)
        self.assertRegex(elf.image_error(path), "cut short within its program headers")


def entry_of(reading, thread_id):
    return next(entry for entry in reading.pools[0].threads if entry.id == thread_id)


class DamageTest(unittest.TestCase):
    """Each case damages the made-up process in one place; the reading must name the kind of
    problem, mark the part with an error and leave the rest as the intact reading has it."""

    def damaged(self, damage):
        process = MadeUp()
        damage(process)
        return process, read(process)

    def entries_untouched(self, reading, intact, but):
        """The pool's entries other than but (ids) as the intact reading has them."""
        if reading.pools[0].threads is None:
            return
        theirs = {entry.address: entry for entry in intact.pools[0].threads}
        for entry in reading.pools[0].threads:
            if entry.error is None and entry.id not in but:
                # Which LWP runs it may be unknown where a thread was not read; nothing
                # else changes.
                known = theirs[entry.address]
                self.assertEqual(entry, known if entry.lwp is not None else
                                 dataclasses.replace(known, lwp=None))

    def test_each_damaged_part_is_said_and_spoils_only_itself(self):
        intact = read(MadeUp())

        def byte(offset, value):
            return lambda p: p.put(p.objects[3] + offset, bytes([value]))

        def pool_field(offset, data):
            return lambda p: p.put(p.pool + offset, data)

        def unwind(p):
            p.threads[2] = (102, p.threads[2][1][:2] + ["stop"])

        def nowhere(p):
            p.threads[1][1][0]["library"], p.threads[1][1][0]["function"] = None, None

        # (name, damage, problem kind, what carries the error, ids of pool entries spoiled)
        cases = [
            ("a flag that is no bool", byte(9, 7), "implausible", "entry 3", {3}),
            ("an id at the process's next id", byte(16, 5), "implausible", "entry 3", {3}),
            ("a vtable that is no class's", byte(2, 0x55), "implausible", "entry 3", {3}),
            ("a thread handle that points nowhere",
             lambda p: p.put_pointer(p.objects[3] + 24, 0xdead0000), "unreadable", "entry 3",
             {3}),
            ("a set node that does not link back",
             lambda p: p.put_pointer(p.set_nodes[1] + 8, p.set_nodes[1]), "implausible",
             "pool", None),
            ("a set counting more than it links", pool_field(48, struct.pack("<Q", 3)),
             "implausible", "pool", None),
            ("a set larger than any memory", pool_field(48, struct.pack("<Q", 10 ** 9)),
             "implausible", "pool", None),
            ("a deque whose buffer is no buffer", pool_field(56 + 16 + 16, struct.pack("<Q", 0)),
             "implausible", "pool", None),
            ("a pool's name in no memory", pool_field(240, struct.pack("<Q", 0xdead0000)),
             "unreadable", "pool", None),
            ("frames that end short", unwind, "unwind", "thread 3", set()),
            ("a frame in no code", nowhere, "unwind", "thread 2", set()),
            ("the thread main's object unreadable",
             lambda p: p.threads[1][1][3]["variables"].clear(), "unreadable", "object 2",
             set()),
        ]
        for name, damage, kind, part, spoiled in cases:
            with self.subTest(case=name):
                process, reading = self.damaged(damage)
                self.assertFalse(reading.complete)
                self.assertIn(kind, [problem.what for problem in reading.problems],
                              reading.problems)
                pool = reading.pools[0]
                if part == "pool":
                    self.assertIsNotNone(pool.error)
                    self.assertEqual((pool.threads, pool.counts, pool.places[0].variable),
                                     (None, None, "pool"))
                elif part.startswith("entry"):
                    self.assertIsNone(pool.error)
                    spoilt = [entry for entry in pool.threads if entry.error is not None]
                    self.assertEqual([entry.address for entry in spoilt],
                                     ["0x%x" % process.objects[3]])
                    self.assertEqual((spoilt[0].id, spoilt[0].type, spoilt[0].state),
                                     (None, None, "pending"))
                else:
                    number = int(part.split()[1])
                    thread = reading.threads[number - 1]
                    carrier = thread if part.startswith("thread") else thread.object
                    self.assertIsNotNone(carrier.error)
                    self.assertEqual(thread.object.id, None)
                # Everything else reads as in the intact process.
                self.entries_untouched(reading, intact, spoiled or set())
                for thread, theirs in zip(reading.threads, intact.threads):
                    if thread.error is None and (thread.object is None or
                                                 thread.object.error is None):
                        self.assertEqual(thread, theirs)

    def test_without_kel_in_the_program_no_pool_is_claimed(self):
        def no_kel(process):
            process.kel = False
        _, reading = self.damaged(no_kel)
        self.assertEqual([problem.what for problem in reading.problems], ["no-kel"])
        self.assertIn("as far as they could be read",
                      render.render_pools(Reading(False, reading.problems, reading.process,
                                                  reading.threads, [])))

    def test_a_collection_longer_than_the_image_could_hold_is_damaged(self):
        process = MadeUp()
        dbg = FakeDebugger(process)
        checks = model.Checks(next_id=5, bound=1)
        with self.assertRaisesRegex(model.ReadError, "holds more than 1 elements"):
            model.read_pool(dbg, Value(POOL, process.pool), checks)


class SearchTest(unittest.TestCase):
    """A pool that no frame and no static holds as a pool, a pointer or a reference to one
    is found by the search of memory, wherever it is, and named as well as it can be."""

    @staticmethod
    def hidden_pool(process, address):
        process.write_pool(address, "Hidden", running=[], pending=[], finished=[])

    def test_a_pool_is_found_wherever_it_is_and_named_by_what_holds_it(self):
        def member_of_a_static(p):
            p.memory[p.DATA] = bytearray(0x1000)
            p.symbols["holder"] = (p.DATA, HOLDER.size)
            p.globals["holder"] = Value(HOLDER, p.DATA)
            p.memory[p.DATA][:8] = struct.pack("<Q", 9)
            self.hidden_pool(p, p.DATA + 8)

        def on_the_heap_through_a_static_pointer(p):
            p.memory[p.DATA] = bytearray(0x1000)
            pool = p.alloc(POOL.size)
            self.hidden_pool(p, pool)
            p.memory[p.DATA][16:24] = struct.pack("<Q", pool)
            p.symbols["g_pool"] = (p.DATA + 16, 8)
            p.globals["g_pool"] = Value(pointer_to(POOL), p.DATA + 16)

        def in_a_heap_object_through_a_static_pointer(p):
            p.memory[p.DATA] = bytearray(0x1000)
            holder = p.alloc(HOLDER.size)
            self.hidden_pool(p, holder + 8)
            p.memory[p.DATA][:8] = struct.pack("<Q", holder)
            p.symbols["g_holder"] = (p.DATA, 8)
            p.globals["g_holder"] = Value(pointer_to(HOLDER), p.DATA)

        def member_of_a_local(p):
            holder = p.alloc(HOLDER.size)
            self.hidden_pool(p, holder + 8)
            p.threads[0][1][2]["variables"]["local"] = Value(HOLDER, holder)

        def named_by_nothing(p):
            self.hidden_pool(p, p.alloc(POOL.size))

        def on_a_dead_stack(p):
            p.memory[p.STACK] = bytearray(0x1000)
            self.hidden_pool(p, p.STACK + 0x100)  # a pool of a function that returned
            p.stack_pointers[id(p.threads[1][1])] = p.STACK + 0x800

        cases = [
            # (name, placement, the places of "Hidden" expected, or None for no such pool)
            ("a member of a static object", member_of_a_static,
             [("static", None, "holder.pool", "by value")]),
            ("on the heap, through a static pointer", on_the_heap_through_a_static_pointer,
             [("static", None, "g_pool", "through a pointer")]),
            ("in a heap object, through a static pointer",
             in_a_heap_object_through_a_static_pointer,
             [("static", None, "g_holder->pool", "through a pointer")]),
            ("a member of a local object", member_of_a_local,
             [("frame", "main", "local.pool", "by value")]),
            ("named by nothing", named_by_nothing, [("memory", None, None, None)]),
            ("below a thread's stack pointer", on_a_dead_stack, None),
        ]
        for name, place, expected in cases:
            with self.subTest(case=name):
                process = MadeUp()
                place(process)
                reading = read(process)
                self.assertEqual((reading.complete, reading.problems), (True, []))
                hidden = [pool for pool in reading.pools if pool.name == "Hidden"]
                self.assertEqual([pool.name for pool in reading.pools if pool.name != "Hidden"],
                                 ["Work"])
                if expected is None:
                    self.assertEqual(hidden, [])
                    continue
                (pool,) = hidden
                self.assertEqual([(found.storage, found.function, found.variable, found.how)
                                  for found in pool.places], expected)
                self.assertEqual((pool.error, pool.counts),
                                 (None, {"running": 0, "pending": 0, "finished": 0}))

    def test_memory_that_could_not_be_searched_is_a_problem(self):
        process = MadeUp()

        class Unreadable(FakeMemory):
            def regions(self):
                found, _ = super().regions()
                return found, [(0xC0000, 0x1000, "the image does not hold it")]

        dbg = FakeDebugger(process)
        dbg.memory = lambda files, pid: Unreadable(dbg)
        reading = model.read_process(dbg)
        self.assertFalse(reading.complete)
        self.assertEqual([(problem.what, problem.detail) for problem in reading.problems],
                         [("unreadable", "4096 bytes of writable memory at 0xc0000 were not "
                           "searched for pools and thread objects: the image does not hold "
                           "it")])
        self.assertIn("as far as they could be read",
                      render.render_pools(dataclasses.replace(reading, pools=[])))


class CrossCheckTest(unittest.TestCase):
    """Values that each pass their own checks but not those against each other: each case
    makes the reading incomplete with its problem named, the pool and the other threads
    read as before."""

    def test_each_disagreement_is_a_problem(self):
        def pending_slot(p):
            return struct.unpack_from("<Q", p.memory[p.HEAP], p.pool + 56 + 16 - p.HEAP)[0]

        def abstract(p):
            p.symbols["vtable for Abstract"] = (p.VTABLES + 4 * 64, 64)
            p.symbols[model.PURE_VIRTUAL] = (0x95000, 16)
            p.put_pointer(p.VTABLES + 4 * 64 + 16, 0x95000)
            p.put_pointer(p.objects[3], p.VTABLES + 4 * 64 + 16)

        def unpooled(p):
            stray = p.thread_object(4)
            p.put(stray + 11, b"\1")  # claimed by a pool, by its own flag
            p.threads[1][1][3]["variables"]["this"] = Value(pointer_to(WORKER), immediate=stray)

        cases = [
            # (name, damage, text of the problem, the entry of the pool that carries an error)
            ("a null thread in a queue", lambda p: p.put_pointer(pending_slot(p), 0),
             "a null pointer, which the pool never holds", "0x0"),
            ("an object held twice", lambda p: p.put_pointer(pending_slot(p), p.objects[1]),
             "the pool holds this object twice (also running)", "objects[1]"),
            ("a dynamic type that is abstract", abstract, "its dynamic type Abstract is "
             "abstract", "objects[3]"),
            ("a deque buffer of another size",
             lambda p: p.put_pointer(p.pool + 56 + 32, pending_slot(p) + 64),
             "not a buffer of 512 bytes", None),
            ("one id held by two objects", lambda p: p.put(p.objects[3] + 16, b"\1"),
             "id 1 is held by the thread objects at", None),
            ("a running object that no pool holds", unpooled,
             "which a pool holds by its own flag, but no pool's collections hold it", None),
        ]
        for name, damage, text, entry in cases:
            with self.subTest(case=name):
                process = MadeUp()
                damage(process)
                reading = read(process)
                self.assertFalse(reading.complete)
                self.assertTrue(any(text in problem.detail for problem in reading.problems),
                                reading.problems)
                pool, = reading.pools
                spoilt = [found.address for found in pool.threads or () if found.error]
                if entry is not None:
                    address = "0x0" if entry == "0x0" else "0x%x" % (
                        process.objects[int(entry[8])])
                    self.assertEqual((pool.error, spoilt), (None, [address]))
                elif "deque" in name:
                    self.assertIsNotNone(pool.error)
                else:
                    self.assertEqual((pool.error, spoilt), (None, []))


class JobTest(unittest.TestCase):
    """A job given as a callable is a TaskThread<Callable>, whose type a debugger may find by
    no name (a lambda's): it is read through TaskThreadBase, with its callable's type."""

    def test_a_job_reads_through_its_base_and_names_its_callable(self):
        process = MadeUp()
        process.put_pointer(process.objects[3], process.VTABLES + 64 + 16)
        reading = read(process)
        self.assertEqual((reading.complete, reading.problems), (True, []))
        entry = entry_of(reading, 3)
        self.assertEqual((entry.type, entry.callable, entry.state, entry.error),
                         ("kel::thread::detail::TaskThread<main::{lambda()#1}>",
                          "main::{lambda()#1}", "pending", None))
        self.assertEqual(key_of(entry)["callable"], "main::{lambda()#1}")
        # A thread object that is no job has no callable in the key.
        self.assertNotIn("callable", key_of(entry_of(reading, 1)))

    def test_another_type_found_by_no_name_is_unreadable(self):
        process = MadeUp()
        process.put_pointer(process.objects[3], process.VTABLES + 128 + 16)
        reading = read(process)
        self.assertEqual([problem.what for problem in reading.problems], ["unreadable"])
        self.assertEqual([entry.error for entry in reading.pools[0].threads
                          if entry.error is not None], ["'Other<main::{lambda()#2}>'"])


class WorkerTest(unittest.TestCase):
    """Jobs on the pool's workers: each worker with the LWP of its thread and what it runs,
    each worker's thread with the job it runs or as idle; a damaged record spoils only its
    worker, and a table that cannot be read only the pool's workers."""

    def test_each_worker_with_its_thread_and_job(self):
        process = WithWorkers()
        reading = read(process)
        self.assertEqual((reading.complete, reading.problems), (True, []))
        pool = reading.pools[0]
        self.assertEqual([(worker.lwp, worker.state, worker.job) for worker in pool.workers],
                         [(102, "running", 2), (103, "idle", None)])
        self.assertEqual(entry_of(reading, 2).lwp, 102)
        runner, idler = reading.threads[2], reading.threads[3]
        self.assertEqual((key_of(runner.object), key_of(runner.worker)),
                         ({"id": 2, "type": "Worker", "address": "0x%x" % process.objects[2]},
                          {"pool": pool.address, "state": "running"}))
        self.assertEqual((idler.object, key_of(idler.worker)),
                         (None, {"pool": pool.address, "state": "idle"}))
        self.assertEqual([row.split()[2:4] for row in
                          render.render_threads(reading).splitlines()[3:5]],
                         [["2", "Worker"], ["-", "(worker,"]])
        self.assertEqual(render.render_pools(reading).splitlines()[-2:],
                         ["  worker    LWP 102      runs id 2", "  worker    LWP 103      idle"])
        # The pool of a process without workers tells of none.
        self.assertNotIn("workers", key_of(read(MadeUp()).pools[0]))

    def test_damaged_workers_spoil_only_themselves(self):
        def job_not_running(process):
            process.put_pointer(process.workers[0] + 8, process.objects[3])

        def flag_not_bool(process):
            process.put(process.workers[1] + 16, b"\x05")

        def table_not_made(process):
            process.put_pointer(process.slots, 0)
        # (name, damage, workers' states expected, the threads' workers' errors)
        cases = [
            ("a job that is no running job", job_not_running, [None, "idle"], [True, False]),
            ("a flag that is no bool", flag_not_bool, ["running", None], [False, True]),
            ("the table of workers' states", table_not_made, None, [True, True]),
        ]
        for name, damage, states, errors in cases:
            with self.subTest(case=name):
                process = WithWorkers()
                damage(process)
                reading = read(process)
                self.assertFalse(reading.complete)
                self.assertEqual({problem.what for problem in reading.problems} -
                                 {"unreadable"}, {"implausible"})
                pool = reading.pools[0]
                self.assertIsNone(pool.error)
                if states is None:
                    self.assertEqual((pool.workers, bool(pool.workers_error)), (None, True))
                else:
                    self.assertEqual([worker.state for worker in pool.workers], states)
                self.assertEqual([thread.worker.error is not None
                                  for thread in reading.threads[2:]], errors)
                # Nothing is claimed of a worker that could not be read.
                for thread in reading.threads[2:]:
                    if thread.worker.error is not None:
                        self.assertIsNone(thread.object)
                self.assertEqual(entry_of(reading, 1).lwp, 101)


class LocationTest(unittest.TestCase):
    """The location rule on frames made up here: (name, frames innermost first, kel's source
    directories, the location expected as (level, function, calling, file))."""

    def test_the_innermost_frame_of_the_program_s_own_code(self):
        libc = frame("raise", library="libc.so.6", debug=False)
        cases = [
            ("under library frames", [libc, frame("__GI_abort", library="libc.so.6",
                                                  debug=False),
                                      frame("Worker::run", "/src/app/w.cpp", 30)],
             set(), (2, "Worker::run", "abort", "w.cpp")),
            ("calling through a lambda",
             [frame("std::sleep", "/usr/include/c++/12/thread", 5),
              frame("operator()", "/src/lib/T.cpp", 9, inlined=True),
              frame("App::go", "/src/app/sub/a.cpp", 7)],
             {"/src/lib"}, (2, "App::go", "std::sleep", "sub/a.cpp")),
            ("a lambda of kel's sources is kel's",
             [frame("<lambda()>", "/src/lib/T.cpp", 9), frame("main", "/src/app/main.cpp", 3)],
             {"/src/lib"}, (1, "main", None, "main.cpp")),
            ("inlined from a system header",
             [frame("helper", "/usr/include/x.h", 1), frame("main", "/src/app/main.cpp", 3)],
             set(), (1, "main", "helper", "main.cpp")),
            ("a file outside main's directory keeps its path",
             [frame("other", "/elsewhere/o.cpp", 4)], set(), (0, "other", None,
                                                               "/elsewhere/o.cpp")),
            ("no frame of its own: the innermost with a name",
             [frame(None, library="libc.so.6", debug=False), frame("__libc_abort",
                                                                   library="libc.so.6",
                                                                   debug=False)],
             set(), (1, "abort", None, None)),
            ("no frame with a name", [frame(None, library="libc.so.6", debug=False)], set(),
             None),
        ]
        for name, frames, kel_dirs, expected in cases:
            with self.subTest(case=name):
                records = [model.frame_record(f, level) for level, f in enumerate(frames)]
                found = model.locate(records, kel_dirs, "/src/app/")
                self.assertEqual(None if found is None else
                                 (found.level, found.function, found.calling, found.file),
                                 expected)


def made_up_reading(entries, problems=(), threads=()):
    """A reading of one pool holding (state, id, lwp) entries (an id None: an entry that
    could not be read), with these problems and threads."""
    pool = Pool(name="P", address="0x1", limit=2, shutdown=False, finished_total=1,
                counts={"running": 2, "pending": 1, "finished": 1},
                places=[Place("static", None, None, None, "p", "by value")],
                threads=[PoolThread(state, number, "T", "0x%x" % (number or 7), False, True,
                                    False, lwp, error=None if number is not None else "damaged")
                         for state, number, lwp in entries])
    return Reading(not problems, list(problems), Process("/p", 1, None, None), list(threads),
                   [pool])


class RenderingTest(unittest.TestCase):
    """The tables' words, rendered from readings made up here: what kel-pools says of a
    thread object that no thread runs, and how both tables say what could not be read."""

    def test_a_thread_object_without_a_thread_is_starting_not_started_or_ended(self):
        entries = [("running", 1, 4711), ("running", 2, None), ("pending", 3, None),
                   ("finished", 4, None)]
        lines = render.render_pools(made_up_reading(entries)).splitlines()
        self.assertEqual([line.split()[-2:] if "LWP" in line else line.split()[-1:]
                          for line in lines[2:]],
                         [["LWP", "4711"], ["starting"], ["started"], ["ended"]])
        self.assertEqual(lines[4], "  pending   id 3    T                      not started")

    def test_the_tables_begin_with_the_problems_and_mark_what_they_could_not_read(self):
        problem = Problem("unwind", "its frames were read as far as level 0: x",
                          "thread 2 (LWP 12)")
        unread = Thread(2, 12, ThreadObject(error="y"), None, [], "x")
        intact = Thread(1, 11, None, None, [])
        first = ("kel: problem: unwind: its frames were read as far as level 0: x "
                 "(thread 2 (LWP 12))")
        # (what, the reading, what kel-pools prints, what kel-threads prints: its lines that
        # must be there, in order).
        cases = [
            ("no pool in a whole reading", made_up_reading([]),
             ["kel-pools: no kel::thread::BoostThreadPool in the frames of the 0 threads, in "
              "static storage or anywhere in writable memory"], []),
            ("no pool in what could be read", made_up_reading([], [problem], [unread]),
             [first, "kel-pools: no kel::thread::BoostThreadPool in the frames of the 1 threads, "
              "in static storage or anywhere in writable memory as far as they could be read"],
             [first, "(thread object not readable)", "[not read whole: x]"]),
            ("an entry that could not be read and a thread whose object is not known",
             made_up_reading([("running", 1, None), ("running", None, None)], [problem],
                             [intact, unread]),
             [first, 'pool "P": static storage, variable p (by value)',
              "  running   id 1    T                      LWP not known",
              "  running   unreadable thread object at 0x7 (damaged)"],
             [first, "(not a thread object)", "(thread object not readable)"]),
        ]
        for name, reading, pools, threads in cases:
            with self.subTest(case=name):
                if name.startswith("no pool"):
                    reading.pools = []
                lines = render.render_pools(reading).splitlines()
                self.assertEqual([line for line in lines if line in pools], pools, lines)
                self.assertEqual(lines[:1], pools[:1])
                text = render.render_threads(reading)
                positions = [text.find(part) for part in threads]
                self.assertNotIn(-1, positions, text)
                self.assertEqual(positions, sorted(positions), text)

    def test_options_and_the_key_come_from_one_reading_per_stop(self):
        reads = []

        def reading():
            reads.append(1)
            return made_up_reading([("running", 1, 4711)])
        cache = render.ReadingCache()
        outputs = [render.command_output(command, words, lambda: cache.get("stop 1", reading))
                   for command, words in (("kel-pools", []), ("kel-threads", ["-j"]),
                                          ("kel-pools", ["--json"]), ("kel-pools", ["--", "-x"]))]
        self.assertEqual(len(reads), 1)
        self.assertEqual(outputs[1], outputs[2])
        self.assertEqual(json.loads(outputs[1])["pools"][0]["threads"][0]["lwp"], 4711)
        cache.get("stop 2", reading)
        self.assertEqual(len(reads), 2)
        for words in (["-x"], ["-"], ["json"]):
            with self.subTest(words=words):
                with self.assertRaisesRegex(ValueError, "usage: kel-pools \\[-json\\]"):
                    render.command_output("kel-pools", words, reading)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--headers", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
