# SPDX-License-Identifier: MIT
"""Byte flips over the data pages of an intact core image of kel-demo, and what a reader's key
of each flipped copy must not say. Debugger-neutral: each reader runs the seeds through
check_all() with its own reader of many images, read_keys(program, [image, ...]) ->
[(key or None, what it said), ...], which reads them all in one session of its debugger.

A seed picks FLIPS bytes among the pages of the image's writable memory that hold anything
(the heap, the tops of the stacks, the program's and libraries' data), and changes each to
another value; a page that holds a pool or a thread object of the intact key weighs
KEY_PAGE_WEIGHT times as much as another, so that the flips meet kel's objects often. The key of a flipped copy is judged against the intact key:

- no Python traceback, and a key (the flips leave the notes and headers whole);
- no claim beyond the intact key (damaged_images.claims_beyond) of a pool, a pool's thread or
  a thread object, unless that entry carries an error, and then the key is incomplete;
- where the key is complete, its threads are the intact key's, with the same LWPs.

A value that no reader can check may change unseen: a character of a pool's name, a limit, a
finished total, a flag that turns into the other bool, an id that stays unique and below the
process's next one. Such a difference passes only where a flip lies within that pool or
thread object (UNCHECKABLE_SPAN bytes from its address); it is counted apart.
"""

import os
import random

import damaged_images
from kel_reader import elf

# Seeds run by `make test`, and the further ones `make fuzz-readers` runs as well.
QUICK_SEEDS = (
    11, 23, 37, 41, 59, 67, 73, 89, 97, 101, 113, 131,
    149, 157, 163, 179, 191, 199, 211, 227, 233, 241, 257, 263,
    271, 283, 293, 307, 311, 331, 347, 353,
)
MORE_SEEDS = (
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
    35, 36, 38, 39, 40, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52,
    53, 54, 55, 56, 57, 58, 60, 61, 62, 63, 64, 65, 66, 68, 69, 70,
    1009, 1013, 1019, 1021, 1031, 1033, 1039, 1049, 1051, 1061, 1063, 1069,
    4001, 4003, 4007, 4013, 4019, 4021, 4027, 4049, 4051, 4057, 4073, 4079,
)
FLIPS = 4
PAGE = 4096
KEY_PAGE_WEIGHT = 10
# How far past a pool's or thread object's address a flip may change a value that no check
# can tell (the pool and its short name, the object and its own fields).
UNCHECKABLE_SPAN = 512
UNCHECKABLE = {"name", "limit", "finished_total", "shutdown", "id", "stop_flag", "joined"}


def data_pages(image):
    """[(address, file offset), ...] of the pages of writable memory the image holds that are
    not all zeros."""
    pages = []
    with elf.ElfFile(image) as core:
        for segment in core.segments:
            if segment.type != elf.PT_LOAD or not segment.flags & elf.PF_W:
                continue
            for start in range(0, segment.filesz, PAGE):
                data = core.read(segment.offset + start, PAGE)
                if data.strip(b"\0"):
                    pages.append((segment.vaddr + start, segment.offset + start))
    return pages


def key_pages(key):
    """The pages of the pools and thread objects a key holds."""
    addresses = [pool["address"] for pool in key["pools"]] + \
        [entry["address"] for pool in key["pools"] for entry in pool["threads"] or ()] + \
        [thread["object"]["address"] for thread in key["threads"]
         if thread["object"] and thread["object"]["address"]]
    return {int(address, 16) // PAGE * PAGE for address in addresses}


def flips_of(seed, pages, weighty=frozenset()):
    """[(address, file offset, new byte), ...] of the seed's flips; the pages among weighty
    weigh KEY_PAGE_WEIGHT."""
    rng = random.Random(seed)
    weights = [KEY_PAGE_WEIGHT if address in weighty else 1 for address, _ in pages]
    flips = []
    for _ in range(FLIPS):
        address, offset = rng.choices(pages, weights)[0]
        at = rng.randrange(PAGE)
        flips.append((address + at, offset + at, rng.randrange(1, 256)))
    return flips


def sparse_copy(source, target):
    """A copy of source that leaves its holes holes (an image written by the kernel is
    mostly holes)."""
    size = os.path.getsize(source)
    with open(source, "rb") as inp, open(target, "wb") as out:
        out.truncate(size)
        position = 0
        while position < size:
            try:
                data_start = os.lseek(inp.fileno(), position, os.SEEK_DATA)
                hole = os.lseek(inp.fileno(), data_start, os.SEEK_HOLE)
            except OSError:  # no data after position, or no SEEK_DATA here
                data_start, hole = (size, size) if position else (0, size)
            inp.seek(data_start)
            out.seek(data_start)
            remaining = hole - data_start
            while remaining > 0:
                chunk = inp.read(min(remaining, 1 << 20))
                out.write(chunk)
                remaining -= len(chunk)
            position = hole


def flipped(intact, out, flips):
    sparse_copy(intact, out)
    with open(out, "r+b") as image:
        for _, offset, value in flips:
            image.seek(offset)
            old = image.read(1)[0]
            image.seek(offset)
            image.write(bytes([old ^ value]))


def _near(address, flips):
    start = int(address, 16)
    return any(start <= flip < start + UNCHECKABLE_SPAN for flip, _, _ in flips)


def _uncheckable(key, intact, flips):
    """key with each value no check can tell put back as intact has it, where a flip lies
    within its pool or thread object; and how many were put back."""
    key = {**key, "pools": [dict(pool) for pool in key["pools"]],
           "threads": [dict(thread) for thread in key["threads"]]}
    known = {pool["address"]: pool for pool in intact["pools"]}
    objects = {thread["lwp"]: thread["object"] for thread in intact["threads"]}
    restored = 0
    for pool in key["pools"]:
        theirs = known.get(pool["address"])
        if theirs is None or "error" in pool:
            continue
        if _near(pool["address"], flips):
            for name in UNCHECKABLE & set(pool):
                restored += pool[name] != theirs[name]
                pool[name] = theirs[name]
        entries = {entry["address"]: entry for entry in theirs["threads"] or ()}
        pool["threads"] = [dict(entry) for entry in pool["threads"] or ()]
        for entry in pool["threads"]:
            if entry["address"] in entries and "error" not in entry and \
                    _near(entry["address"], flips):
                for name in UNCHECKABLE & set(entry):
                    restored += entry[name] != entries[entry["address"]][name]
                    entry[name] = entries[entry["address"]][name]
    for thread in key["threads"]:
        held, theirs = thread["object"], objects.get(thread["lwp"])
        if held and theirs and "error" not in held and held["address"] == theirs["address"] \
                and _near(held["address"], flips):
            restored += held["id"] != theirs["id"]
            thread["object"] = dict(held, id=theirs["id"])
    return key, restored


def judge(key, said, intact, flips):
    """What is wrong with the key of one flipped copy: [text, ...]; and how many values no
    check can tell it changed."""
    wrong = []
    if "Traceback" in said:
        wrong.append("a Python traceback: " + said)
    if key is None:
        return wrong + ["no key; it said: " + said.strip()[-400:]], 0
    if key["complete"] is not (not key["problems"]):
        wrong.append("complete %s with problems %s" % (key["complete"], key["problems"]))
    key, restored = _uncheckable(key, intact, flips)
    wrong += damaged_images.claims_beyond(key, intact)
    if key["complete"]:
        lwps = sorted(thread["lwp"] for thread in key["threads"])
        if lwps != sorted(thread["lwp"] for thread in intact["threads"]):
            wrong.append("a complete key with the threads %s" % lwps)
        if [pool["address"] for pool in key["pools"]] != \
                [pool["address"] for pool in intact["pools"]]:
            wrong.append("a complete key with the pools %s"
                         % [pool["address"] for pool in key["pools"]])
    return wrong, restored


def check_all(read_keys, program, intact, intact_key, seeds, work_dir):
    """Runs each seed's flipped copy through read_keys; returns ([(seed, [what is wrong]),
    ...], a summary line: how many keys were complete, incomplete, and how many values no
    check can tell were changed)."""
    os.makedirs(work_dir, exist_ok=True)
    pages = data_pages(intact)
    images, flips = [], {}
    for seed in seeds:
        out = os.path.join(work_dir, "flipped-%d" % seed)
        flips[seed] = flips_of(seed, pages, key_pages(intact_key))
        flipped(intact, out, flips[seed])
        images.append(out)
    keys = read_keys(program, images)
    results, complete, restored_total = [], 0, 0
    for seed, image, (key, said) in zip(seeds, images, keys):
        wrong, restored = judge(key, said, intact_key, flips[seed])
        restored_total += restored
        complete += bool(key and key["complete"])
        results.append((seed, wrong))
        if not wrong:
            os.remove(image)
    summary = "%d flipped copies: %d keys complete, %d incomplete, %d values no check can " \
        "tell changed" % (len(seeds), complete, len(seeds) - complete, restored_total)
    return results, summary


def seeds_to_run():
    """QUICK_SEEDS, and MORE_SEEDS too where KEL_FUZZ_MORE is set (make fuzz-readers)."""
    return QUICK_SEEDS + (MORE_SEEDS if os.environ.get("KEL_FUZZ_MORE") else ())


def assert_keys(test, read_keys, program, intact, intact_key, work_dir):
    """check_all() in a unittest test case: one subtest per seed."""
    results, summary = check_all(read_keys, program, intact, intact_key, seeds_to_run(),
                                 work_dir)
    print(summary)
    test.assertEqual([seed for seed, _ in results], list(seeds_to_run()))
    for seed, wrong in results:
        with test.subTest(seed=seed):
            test.assertEqual(wrong, [])
