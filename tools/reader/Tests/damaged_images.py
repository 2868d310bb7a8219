# SPDX-License-Identifier: MIT
"""Damaged core images, made from one intact image of kel-demo, and what a reader's answer
key must say of each. Debugger-neutral: any reader runs the same table through check_all()
with its own key writer, write_key(program, image) -> (exit status, key or None, stderr).

CASES holds one row per image: how it is made, the exit status and "complete" expected, the
kinds of problem the key must name and the parts that must carry an "error". For every
damaged image no entry of the key may claim a pool, a thread object or a pool's thread that
the intact image's key does not hold (claims_beyond()).
"""

import os
import random
import shutil
import struct

from kel_reader import elf

COMPLETE, INCOMPLETE, NO_KEY = 0, 3, 4


def _file_offset(path, address):
    with elf.ElfFile(path) as image:
        offset = image.file_offset(address)
    if offset is None:
        raise ValueError("0x%x is not in the image %s" % (address, path))
    return offset


def _stack_pointers(path):
    """{LWP: stack pointer} from the NT_PRSTATUS notes of an x86-64 image: rsp is the 20th
    register of pr_reg, which starts at 112."""
    with elf.ElfFile(path) as image:
        return {lwp: struct.unpack_from("<Q", status, 112 + 19 * 8)[0]
                for lwp, status in image.threads()}


def _copy(intact, out, size=None):
    with open(intact, "rb") as source, open(out, "wb") as target:
        shutil.copyfileobj(source, target)
        if size is not None:
            target.truncate(size)


def _scribble(intact, out, address, length):
    """A copy of intact with length random bytes (seeded: the same every run) at address."""
    _copy(intact, out)
    with open(out, "r+b") as image:
        image.seek(_file_offset(out, address))
        image.write(random.Random(address).randbytes(length))


def _worker(key):
    """The pausing worker with the highest LWP: a thread object of the pool that no other
    case touches."""
    return max((t for t in key["threads"] if t["object"] and t["location"] and
                t["location"]["calling"] != "abort"), key=lambda t: t["lwp"])


# Each case: name, make(intact image, intact key, out path, inputs) -> (program, image), the
# status and "complete" expected, problem kinds that must be named, parts with "error"
# ("pool", "thread object", "pool thread", "thread").
def _truncated(fraction, directory=None):
    """A copy cut to fraction of its size; in a directory of that name beside out, where one
    is given."""
    def make(intact, key, out, inputs):
        if directory is not None:
            os.makedirs(out + directory, exist_ok=True)
            out = os.path.join(out + directory, "core")
        _copy(intact, out, int(os.path.getsize(intact) * fraction))
        return inputs["demo"], out
    return make


def _vdso_section_name(intact, key, out, inputs):
    """A copy whose vDSO (the kernel's library in the process's memory, which the image holds)
    names its .text section with a byte that is not UTF-8."""
    _copy(intact, out)
    with elf.ElfFile(out) as image:
        for segment in image.segments:
            data = image.read(segment.offset, min(segment.filesz, 65536))
            if segment.type == elf.PT_LOAD and data[:4] == b"\x7fELF" and \
                    b"linux-vdso.so" in data and b"\0.text\0" in data:
                at = segment.offset + data.index(b"\0.text\0") + 1
                break
        else:
            raise ValueError("no vDSO in the image " + out)
    with open(out, "r+b") as image:
        image.seek(at)
        image.write(b"\xff")
    return inputs["demo"], out


def _cut_within(segment_type):
    """An image cut in the middle of its program header table (segment_type None) or of its
    notes (4, PT_NOTE), before any thread can be read."""
    def make(intact, key, out, inputs):
        with open(intact, "rb") as image:
            header = image.read(64)
        phoff, = struct.unpack_from("<Q", header, 32)
        phentsize, phnum = struct.unpack_from("<HH", header, 54)
        with elf.ElfFile(intact) as image:
            notes = [(segment.offset, segment.filesz) for segment in image.segments
                     if segment.type == segment_type]
        start, length = notes[0] if notes else (phoff, phentsize * phnum)
        _copy(intact, out, start + length // 2)
        return inputs["demo"], out
    return make


def _over_thread_object(intact, key, out, inputs):
    _scribble(intact, out, int(_worker(key)["object"]["address"], 16), 64)
    return inputs["demo"], out


def _over_pool(intact, key, out, inputs):
    _scribble(intact, out, int(key["pools"][0]["address"], 16), 160)
    return inputs["demo"], out


def _over_stack(intact, key, out, inputs):
    # From below the stack pointer (the red zone) over its innermost frames, short of the
    # thread's control block at the top of its stack, which the debugger finds threads by.
    _scribble(intact, out, _stack_pointers(intact)[_worker(key)["lwp"]] - 128, 1024)
    return inputs["demo"], out


def _status_note(path, lwp):
    """(file offset, size) of the description of lwp's NT_PRSTATUS note in the image."""
    with elf.ElfFile(path) as image:
        for segment in image.segments:
            if segment.type != elf.PT_NOTE:
                continue
            data, offset = image.read(segment.offset, segment.filesz), 0
            while offset + 12 <= len(data):
                namesz, descsz, kind = struct.unpack_from("<III", data, offset)
                start = offset + 12 + (namesz + 3) // 4 * 4
                if kind == elf.NT_PRSTATUS and struct.unpack_from(
                        "<i", data, start + elf.PRSTATUS_PID)[0] == lwp:
                    return segment.offset + start, descsz
                offset = start + (descsz + 3) // 4 * 4
    raise ValueError("no NT_PRSTATUS note of LWP %d in %s" % (lwp, path))


def _over_status_note(intact, key, out, inputs):
    """Random bytes over a worker's NT_PRSTATUS note (its registers and its LWP)."""
    _copy(intact, out)
    at, size = _status_note(out, _worker(key)["lwp"])
    with open(out, "r+b") as image:
        image.seek(at)
        image.write(random.Random(at).randbytes(size))
    return inputs["demo"], out


def _tid_in_control_block(intact, key, out, inputs):
    """One bit changed of the tid in a worker's thread control block (the C library's
    struct pthread, where its thread pointer points)."""
    lwp = _worker(key)["lwp"]
    with elf.ElfFile(intact) as image:
        block = elf.image_process(intact).thread_pointers[lwp]
        offset = elf.pthread_tid_offset(image.mappings())
    _copy(intact, out)
    with open(out, "r+b") as image:
        image.seek(_file_offset(out, block + offset))
        tid = image.read(1)
        image.seek(_file_offset(out, block + offset))
        image.write(bytes([tid[0] ^ 0x10]))
    return inputs["demo"], out


def _with_program(name):
    def make(intact, key, out, inputs):
        os.symlink(intact, out)  # so that the key is written beside the link
        return inputs[name], out
    return make


def _file(content):
    def make(intact, key, out, inputs):
        if content is not None:
            with open(out, "w", encoding="utf-8") as text:
                text.write(content)
        return inputs["demo"], out
    return make


CASES = [
    ("cut to 10 %", _truncated(0.1), INCOMPLETE, False, {"truncated"}, set()),
    ("cut to 50 %", _truncated(0.5), INCOMPLETE, False, {"truncated"}, set()),
    ("cut to 90 %", _truncated(0.9), INCOMPLETE, False, {"truncated"}, set()),
    # The image's path comes from the debugger, whatever the path holds.
    ("cut to 50 % at a path with a line break", _truncated(0.5, "-line\nbreak"), INCOMPLETE,
     False, {"truncated"}, set()),
    ("a vDSO section name that is not UTF-8", _vdso_section_name, COMPLETE, True, set(), set()),
    ("cut within its program headers", _cut_within(None), NO_KEY, None, set(), set()),
    ("cut within its notes", _cut_within(4), NO_KEY, None, set(), set()),
    ("random bytes over a thread object", _over_thread_object, INCOMPLETE, False,
     {"implausible"}, {"thread object", "pool thread"}),
    ("random bytes over the pool", _over_pool, INCOMPLETE, False, set(), {"pool"}),
    ("random bytes over a worker's stack", _over_stack, INCOMPLETE, False, {"unwind"},
     {"thread"}),
    # gdb shows a thread more (the one its thread library finds by that tid), lldb does not;
    # both hold the thread's LWP against its control block.
    ("one bit of a worker's tid in its thread control block", _tid_in_control_block,
     INCOMPLETE, False, {"implausible"}, set()),
    ("random bytes over a worker's NT_PRSTATUS note", _over_status_note, INCOMPLETE, False,
     {"unwind"}, {"thread"}),
    ("a second build of the demo", _with_program("second_build"), INCOMPLETE, False,
     {"mismatch"}, set()),
    ("the demo without a build id", _with_program("without_build_id"), INCOMPLETE, False,
     {"no-build-id"}, set()),
    ("a program that is not kel's", _with_program("foreign"), NO_KEY, None, set(), set()),
    ("an empty file", _file(""), NO_KEY, None, set(), set()),
    ("a text file", _file("not a core image\n"), NO_KEY, None, set(), set()),
    ("a path that does not exist", _file(None), NO_KEY, None, set(), set()),
]


def errors_in(key):
    """The kinds of part of key that carry an "error"."""
    found = set()
    for pool in key["pools"]:
        found |= {"pool"} if "error" in pool else set()
        found |= {"pool thread"} if any("error" in t for t in pool["threads"] or []) else set()
    for thread in key["threads"]:
        found |= {"thread"} if "error" in thread else set()
        found |= {"thread object"} if thread["object"] and "error" in thread["object"] else set()
    return found


def claims_beyond(key, intact):
    """What key states of pools, thread objects and pool threads that intact does not hold."""
    pools = {pool["address"]: pool for pool in intact["pools"]}
    objects = {t["lwp"]: t["object"] for t in intact["threads"]}
    facts = ("name", "limit", "shutdown", "finished_total", "counts")
    wrong = []
    for pool in key["pools"]:
        if "error" in pool:
            continue
        known = pools.get(pool["address"])
        if known is None or any(pool[name] != known[name] for name in facts):
            wrong.append("pool %s at %s" % (pool["name"], pool["address"]))
            continue
        for entry in pool["threads"]:
            claim = dict(entry, lwp=None)
            if "error" not in entry and claim not in [dict(e, lwp=None) for e in known["threads"]]:
                wrong.append("pool thread %r" % entry)
            elif entry["lwp"] is not None and all(e["lwp"] != entry["lwp"]
                                                  for e in known["threads"]):
                wrong.append("pool thread %r run by another LWP" % entry)
    for thread in key["threads"]:
        claim = thread["object"]
        if claim and "error" not in claim and objects.get(thread["lwp"]) != claim:
            wrong.append("thread object %r of LWP %d" % (claim, thread["lwp"]))
    return wrong


def check_all(write_key, intact, intact_key, inputs, work_dir):
    """Runs every case through write_key; returns [(case name, [what is wrong]), ...] with
    one row per case, an empty list where all is as expected."""
    os.makedirs(work_dir, exist_ok=True)
    results = []
    for index, (name, make, status, complete, kinds, parts) in enumerate(CASES):
        out = os.path.join(work_dir, "damaged-%d" % index)
        for stale in (out, out + ".json"):
            if os.path.lexists(stale):
                os.remove(stale)
        program, image = make(intact, intact_key, out, inputs)
        got_status, key, said = write_key(program, image)
        wrong = []
        if got_status != status:
            wrong.append("status %s, expected %d; it said: %s" % (got_status, status, said))
        if "Traceback" in said:
            wrong.append("a Python traceback: " + said)
        if status == NO_KEY:
            if key is not None or len(said.strip().splitlines()) != 1:
                wrong.append("expected no key and one line naming why; it said: %r" % said)
        elif key is None:
            wrong.append("no key; it said: " + said)
        else:
            named = {problem["what"] for problem in key["problems"]}
            if key["complete"] is not complete or not kinds <= named or \
                    bool(key["problems"]) == complete:
                wrong.append("complete %s, problems %s" % (key["complete"], key["problems"]))
            if not parts <= errors_in(key):
                wrong.append("errors in %s, expected in %s" % (errors_in(key), parts))
            if len(said.strip().splitlines()) != len(key["problems"]):
                wrong.append("stderr is not one line per problem: %r" % said)
            wrong += claims_beyond(key, intact_key)
        results.append((name, wrong))
        if not wrong:  # a damaged copy of a large image; kept only where a case failed
            for made in {out, image}:
                if os.path.lexists(made) and not os.path.isdir(made):
                    os.remove(made)
    return results


def assert_verdicts(test, write_key, intact, intact_key, args):
    """check_all() in a unittest test case, with the programs a reader's test is given
    (args.demo, args.second_build, args.without_build_id, and sleep as a program that is not
    kel's) and args.work_dir: one subtest per image, failing where its verdict is wrong."""
    inputs = {"demo": args.demo, "second_build": args.second_build,
              "without_build_id": args.without_build_id, "foreign": shutil.which("sleep")}
    results = check_all(write_key, intact, intact_key, inputs,
                        os.path.join(args.work_dir, "damaged"))
    test.assertEqual([name for name, _ in results], [case[0] for case in CASES])
    for name, wrong in results:
        with test.subTest(image=name):
            test.assertEqual(wrong, [])
