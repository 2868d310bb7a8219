# SPDX-License-Identifier: MIT
"""The search of a process's writable memory for kel's objects, wherever a program keeps them.

A pool (kel::thread::BoostThreadPool) and every thread object have a virtual table, so each
such object begins (or holds, for a base class part) a pointer into the vtable of its class.
The search reads every writable region of the process once, page by page, and notes each
aligned word that points to a vtable of the program's symbol tables; the reader then asks the
debugger which class each vtable is of and checks each object found as it checks those that
a frame holds. The dead part of each thread's stack (below its stack pointer and the red zone
there) holds no live object and is left out.

An image's memory is read from the file, through the ELF reader (its writable PT_LOAD
segments); a live process's through the debugger, by the regions /proc/PID/maps lists.
"""

import array
import os
import re

from . import elf

PAGE = 4096
ZERO_PAGE = bytes(PAGE)
CHUNK = 256 * PAGE
WORD = 8
# The 128 bytes below a thread's stack pointer that a function may use without moving it.
RED_ZONE = 128
# Libraries whose classes are none of the program's: their vtables are not searched for.
SYSTEM_LIBRARY = re.compile(
    r"^(libboost_|libc\.so|libc-|libstdc\+\+|libgcc_s|libm\.so|libpthread|ld-linux|"
    r"linux-vdso|libdl|librt|libz|libgmp|libicu)")
VTABLE_PREFIX = b"_ZTV"


class Unsearched(Exception):
    """A region of writable memory that could not be read."""


class Memory:
    """What the search reads: regions(), reader() -> (a file to close or None, read(address,
    size)), mappings() (the files the process mapped, elf.Mapping) and vtables()."""

    def vtables(self):
        return vtables(self.mappings())


class ImageMemory(Memory):
    """The writable memory of a core image's process, as the image file holds it."""

    def __init__(self, path):
        self.path = path

    def regions(self):
        """(start, size, None) of each writable region, and [(start, size, why), ...] of the
        parts of them the image does not hold."""
        found, missing = [], []
        with elf.ElfFile(self.path) as image:
            for segment in image.segments:
                if segment.type != elf.PT_LOAD or not segment.flags & elf.PF_W:
                    continue
                # A mapping the kernel left out whole: one that was never written (zeros, or
                # the bytes of the file it maps), where no object that a constructor made can
                # be, or one marked not to be dumped, which no reader can see.
                if segment.filesz == 0:
                    continue
                held = max(0, min(segment.filesz, image.size - segment.offset))
                found.append((segment.vaddr, held))
                if held < segment.memsz:
                    missing.append((segment.vaddr + held, segment.memsz - held,
                                    "the image does not hold it" if segment.filesz <
                                    segment.memsz else "the image is cut short within it"))
        return found, missing

    def reader(self):
        image = elf.ElfFile(self.path)

        def read(address, size):
            offset = image.file_offset(address)
            if offset is None:
                raise Unsearched("the image does not hold it")
            return image.read(offset, size)
        return image, read

    def mappings(self):
        with elf.ElfFile(self.path) as image:
            return image.mappings()


class LiveMemory(Memory):
    """The writable memory of a live process, read through the debugger."""

    def __init__(self, dbg, pid):
        self.dbg, self.pid = dbg, pid

    def _maps(self):
        with open("/proc/%d/maps" % self.pid, encoding="utf-8",
                  errors="surrogateescape") as maps:
            for line in maps:
                fields = line.split(None, 5)
                start, end = (int(part, 16) for part in fields[0].split("-"))
                yield start, end, fields[1], int(fields[2], 16) // PAGE, \
                    fields[5].strip() if len(fields) > 5 else ""

    def regions(self):
        found = [(start, end - start) for start, end, mode, _, path in self._maps()
                 if "w" in mode and "r" in mode and path not in ("[vvar]", "[vsyscall]")]
        return found, []

    def reader(self):
        return None, self.dbg.read

    def mappings(self):
        return [elf.Mapping(start, end, page, path) for start, end, _, page, path in self._maps()
                if path.startswith("/")]


def memory_of(dbg, files, pid):
    """The memory the search reads: the image's, or the live process's."""
    if files["image"] is not None:
        return ImageMemory(files["image"])
    return LiveMemory(dbg, pid)


def vtables(mappings):
    """{address: vtable start} of every word of every vtable that the symbol tables of the
    program and its libraries (but the system's) hold, at the addresses they were loaded at;
    and [(path, why), ...] of the files whose symbols could not be read."""
    bases = {}
    for mapping in mappings:
        if mapping.page == 0 and mapping.path.startswith("/"):
            bases[mapping.path] = min(bases.get(mapping.path, mapping.start), mapping.start)
    points, unread = {}, []
    for path, base in bases.items():
        if SYSTEM_LIBRARY.match(os.path.basename(path)):
            continue
        try:
            with elf.ElfFile(path) as library:
                bias = base - library.load_base()
                for _, value, size in library.symbols(VTABLE_PREFIX):
                    start = value + bias
                    # A vtable's address points lie past its offset to top and type info.
                    for point in range(start + 2 * WORD, start + max(size, 3 * WORD), WORD):
                        points[point] = start
        except (OSError, elf.ElfError, ValueError) as error:
            unread.append((path, str(error)))
    return points, unread


def scan(memory, targets, dead):
    """[(address, word), ...] of each aligned word of the writable regions whose value is
    among targets, outside the dead ranges [(start, end), ...]; and the parts not searched,
    [(start, size, why), ...]."""
    regions, missing = memory.regions()
    handle, read = memory.reader()
    hits, target_set = [], frozenset(targets)
    try:
        for start, size in regions:
            position = start
            while position < start + size:
                length = min(CHUNK, start + size - position)
                try:
                    data = read(position, length)
                except Exception as error:  # pylint: disable=broad-except
                    missing.append((position, length, str(error) or type(error).__name__))
                    position += length
                    continue
                if len(data) < length:
                    missing.append((position + len(data), length - len(data),
                                    "the image holds %d of its %d bytes" % (len(data), length)))
                for page in range(0, len(data) // PAGE * PAGE, PAGE):
                    chunk = data[page:page + PAGE]
                    if chunk == ZERO_PAGE:
                        continue
                    words = array.array("Q", chunk)
                    if target_set.isdisjoint(words):
                        continue
                    for index, word in enumerate(words):
                        if word in target_set:
                            address = position + page + index * WORD
                            if not any(low <= address < high for low, high in dead):
                                hits.append((address, word))
                position += length
    finally:
        if handle is not None:
            handle.file.close()
    return hits, missing


def words_within(memory, low, high, dead):
    """[(address, word), ...] of each aligned word of the writable regions whose value lies
    in [low, high], outside the dead ranges."""
    regions, _ = memory.regions()
    handle, read = memory.reader()
    found = []
    try:
        for start, size in regions:
            for position in range(start, start + size, CHUNK):
                try:
                    data = read(position, min(CHUNK, start + size - position))
                except Exception:  # pylint: disable=broad-except
                    continue  # said by the search already
                for page in range(0, len(data) // PAGE * PAGE, PAGE):
                    chunk = data[page:page + PAGE]
                    if chunk == ZERO_PAGE:
                        continue
                    for index, word in enumerate(array.array("Q", chunk)):
                        if low <= word <= high:
                            address = position + page + index * WORD
                            if not any(lo <= address < hi for lo, hi in dead):
                                found.append((address, word))
    finally:
        if handle is not None:
            handle.file.close()
    return found


def dead_ranges(regions, stack_pointers):
    """The dead part of each thread's stack: from the start of the region that holds its
    stack pointer up to the red zone below it."""
    dead = []
    for pointer in stack_pointers:
        for start, size in regions:
            if start <= pointer < start + size:
                dead.append((start, max(start, pointer - RED_ZONE)))
    return dead


def live_stacks(regions, stack_pointers):
    """The live part of each thread's stack: from the red zone below its stack pointer to the
    end of the region that holds it."""
    return [(max(start, pointer - RED_ZONE), start + size) for pointer in stack_pointers
            for start, size in regions if start <= pointer < start + size]
