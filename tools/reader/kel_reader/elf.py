# SPDX-License-Identifier: MIT
"""The ELF files the reader checks an image with: a core image and the program it is of.

One reader of 64-bit little-endian ELF files for everything that looks at the files
themselves rather than through a debugger: their program headers, their notes, the memory a
core image holds, the GNU build ids, and the checks that tell whether an image can be read at
all, whether it is whole and whether it is of the program given with it.
"""

import collections
import os
import stat
import struct

from .records import Problem, ReadError

PT_LOAD, PT_NOTE, ET_CORE = 1, 4, 4
# p_flags: the segment is writable.
PF_W = 2
SHT_SYMTAB, SHT_DYNSYM = 2, 11
NT_PRSTATUS, NT_GNU_BUILD_ID, NT_AUXV, NT_FILE = 1, 3, 6, 0x46494C45
# NT_PRPSINFO has the same number as NT_GNU_BUILD_ID; a core image's "CORE" note is the one.
NT_PRPSINFO, NT_SIGINFO = 3, 0x53494749
NT_X86_XSTATE = 0x202
# XCR0, the state components an XSAVE area holds, sits at this offset in it (its software
# reserved bytes, where Linux puts it).
XSAVE_XCR0 = 464
AT_PHDR, AT_EXECFN = 3, 31
# e_phnum when the file has 65,535 program headers or more: the count is then section header
# 0's sh_info.
PN_XNUM = 0xFFFF
# pr_pid and pr_cursig in the NT_PRSTATUS note of x86-64 and aarch64 Linux; pr_pid and
# pr_fname (the process's name, 16 bytes) in its NT_PRPSINFO note.
PRSTATUS_PID, PRSTATUS_CURSIG = 32, 12
PRPSINFO_PID, PRPSINFO_FNAME = 24, 40

Segment = collections.namedtuple("Segment", "type flags offset vaddr filesz memsz")
# A file the process mapped: its range of addresses, the page of the file it starts at, and its
# path as the process named it.
Mapping = collections.namedtuple("Mapping", "start end page path")


class ElfError(ReadError):
    """The file is not an ELF file the reader can read."""


def program_headers(header, read):
    """The segments of the ELF file with this 64-byte header whose program headers
    read(offset, size) holds whole, and whether it holds them all."""
    phoff, shoff = struct.unpack_from("<QQ", header, 32)
    phentsize, phnum = struct.unpack_from("<HH", header, 54)
    if phnum == PN_XNUM:
        # As readelf and gdb read it: section header 0 holds the real count. Without it the
        # table cannot be read whole.
        first = read(shoff, 64) if shoff else b""
        if len(first) < 48:
            return [], False
        phnum, = struct.unpack_from("<I", first, 44)
    table = read(phoff, phentsize * phnum)
    return ([Segment(*struct.unpack_from("<IIQQ8xQQ", table, index * phentsize))
             for index in range(len(table) // phentsize)], len(table) == phentsize * phnum)


def notes(data):
    """(type, name, description) of each note in data."""
    offset = 0
    while offset + 12 <= len(data):
        namesz, descsz, kind = struct.unpack_from("<III", data, offset)
        name = data[offset + 12:offset + 12 + namesz].rstrip(b"\0")
        start = offset + 12 + (namesz + 3) // 4 * 4
        yield kind, name, data[start:start + descsz]
        offset = start + (descsz + 3) // 4 * 4


def build_id(found_notes):
    """The GNU build id among these notes, in hex, or None."""
    return next((desc.hex() for kind, name, desc in found_notes
                 if kind == NT_GNU_BUILD_ID and name == b"GNU"), None)


def _header_problem(header):
    return ("not an ELF file" if header[:4] != b"\x7fELF" else
            "an ELF file cut short within its header" if len(header) < 64 else
            "not a 64-bit little-endian ELF file" if header[4:6] != b"\x02\x01" else
            "an ELF file without program headers"
            if struct.unpack_from("<H", header, 54)[0] < 56 else None)


class ElfFile:
    """The program headers and notes of a 64-bit little-endian ELF file, read as far as the
    file holds them. Raises ElfError for a file that is no such ELF file, OSError where it
    cannot be opened."""

    def __init__(self, path):
        self.file = open(path, "rb")  # pylint: disable=consider-using-with
        try:
            self.size = os.fstat(self.file.fileno()).st_size
            header = self.read(0, 64)
            problem = _header_problem(header)
            if problem:
                raise ElfError(problem)
            self.type, self.machine = struct.unpack_from("<HH", header, 16)
            self.segments, self.whole = program_headers(header, self.read)
        except BaseException:
            self.file.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.file.close()

    def read(self, offset, size):
        self.file.seek(offset)
        return self.file.read(size)

    def file_notes(self):
        """(type, name, description) of every note of the file's PT_NOTE segments."""
        for segment in self.segments:
            if segment.type == PT_NOTE:
                yield from notes(self.read(segment.offset, segment.filesz))

    def file_offset(self, address):
        """Where in the file a core image holds the process's memory at address, or None."""
        for segment in self.segments:
            if segment.type == PT_LOAD and segment.vaddr <= address < \
                    segment.vaddr + segment.filesz:
                return segment.offset + address - segment.vaddr
        return None

    def memory(self, address, size):
        """size bytes of the process's memory at address as a core image holds them; b""
        when the image does not hold them."""
        for segment in self.segments:
            if segment.type == PT_LOAD and segment.vaddr <= address and \
                    address + size <= segment.vaddr + segment.filesz:
                return self.read(segment.offset + address - segment.vaddr, size)
        return b""

    def symbols(self, prefix):
        """(name, value, size) of each symbol of the file whose name begins with the bytes
        prefix: those of its full symbol table (.symtab), else of its dynamic one."""
        header = self.read(0, 64)
        shoff, = struct.unpack_from("<Q", header, 40)
        shentsize, shnum = struct.unpack_from("<HH", header, 58)
        if not shoff or shentsize < 64:
            return []
        table = self.read(shoff, shentsize * shnum)
        sections = [struct.unpack_from("<4xIQQQQI", table, index * shentsize)
                    for index in range(len(table) // shentsize)]
        for wanted in (SHT_SYMTAB, SHT_DYNSYM):
            for kind, _, _, offset, size, link in sections:
                if kind != wanted or link >= len(sections):
                    continue
                names = self.read(sections[link][3], sections[link][4])
                data = self.read(offset, size)
                found = []
                for name, value, length in struct.iter_unpack("<I4xQQ",
                                                               data[:len(data) // 24 * 24]):
                    if names.startswith(prefix, name):
                        found.append((names[name:names.find(b"\0", name)], value, length))
                return found
        return []

    def at_vaddr(self, address, size):
        """size bytes of the file's loadable segments at the address address asks for,
        as far as the file holds them."""
        for segment in self.segments:
            if segment.type == PT_LOAD and segment.vaddr <= address < \
                    segment.vaddr + segment.filesz:
                return self.read(segment.offset + address - segment.vaddr,
                                 min(size, segment.vaddr + segment.filesz - address))
        return b""

    def load_base(self):
        """The lowest address its loadable segments ask for, to the page."""
        return min((segment.vaddr for segment in self.segments if segment.type == PT_LOAD),
                   default=0) // 4096 * 4096

    def mappings(self):
        """The Mappings of the files a core image's process had mapped (its NT_FILE note)."""
        data = next((desc for kind, _, desc in self.file_notes() if kind == NT_FILE), None)
        return file_mappings(data) if data is not None else []

    def threads(self):
        """(LWP, NT_PRSTATUS description) of each thread a core image records, in its
        order: the first is the thread that received the signal."""
        for kind, _, description in self.file_notes():
            if kind == NT_PRSTATUS and len(description) >= PRSTATUS_PID + 4:
                yield struct.unpack_from("<i", description, PRSTATUS_PID)[0], description

    def build_id(self):
        return build_id(self.file_notes())

    def image_build_id(self):
        """The build id of the program's ELF image in a core image's memory: the first page
        of the main mapping (the file mapped at offset 0 that holds the program headers,
        AT_PHDR) and the notes its headers point to. None when the image does not hold
        them."""
        found = {kind: desc for kind, _, desc in self.file_notes()}
        phdr = auxv(found.get(NT_AUXV, b"")).get(AT_PHDR)
        mappings = found.get(NT_FILE)
        if phdr is None or mappings is None:
            return None
        count, _ = struct.unpack_from("<QQ", mappings)
        ranges = [struct.unpack_from("<QQQ", mappings, 16 + 24 * index)
                  for index in range(count)]
        names = mappings[16 + 24 * count:].split(b"\0")
        holder = next((names[index] for index, (start, end, _) in enumerate(ranges)
                       if start <= phdr < end), None)
        base = min((start for index, (start, _, page) in enumerate(ranges)
                    if names[index] == holder and page == 0), default=None)
        header = self.memory(base, 64) if base is not None else b""
        if len(header) < 64 or _header_problem(header):
            return None
        segments, _ = program_headers(header, lambda offset, size: self.memory(base + offset,
                                                                                size))
        bias = base - min((segment.vaddr for segment in segments if segment.type == PT_LOAD),
                          default=0)
        return build_id(note for segment in segments if segment.type == PT_NOTE
                        for note in notes(self.memory(bias + segment.vaddr, segment.filesz)))


def file_mappings(data):
    """The Mappings an NT_FILE note describes."""
    count, _ = struct.unpack_from("<QQ", data)
    count = min(count, max(len(data) - 16, 0) // 24)
    ranges = [struct.unpack_from("<QQQ", data, 16 + 24 * index) for index in range(count)]
    names = data[16 + 24 * count:].split(b"\0")
    return [Mapping(start, end, page, os.fsdecode(names[index]) if index < len(names) else "")
            for index, (start, end, page) in enumerate(ranges)]


ImageProcess = collections.namedtuple("ImageProcess",
                                      "lwps pid name signal cursig thread_pointers")
EM_X86_64 = 62
# fs_base among the registers of an x86-64 NT_PRSTATUS note (pr_reg, from offset 112): the
# thread pointer, the address of the thread's control block.
PRSTATUS_FS_BASE = 112 + 21 * 8


def image_process(path):
    """What a core image's own notes say of its process: the LWPs of its NT_PRSTATUS notes in
    their order (the first received the signal), the pid and the process's name (its comm,
    at most 15 bytes) of NT_PRPSINFO, the signal number of NT_SIGINFO and the first thread's
    pr_cursig, and {LWP: thread pointer} for an x86-64 image; None for each the image does not
    hold."""
    lwps, pid, name, signo, cursig, pointers = [], None, None, None, None, {}
    with ElfFile(path) as image:
        for kind, owner, desc in image.file_notes():
            if kind == NT_PRSTATUS and len(desc) >= PRSTATUS_PID + 4:
                lwps.append(struct.unpack_from("<i", desc, PRSTATUS_PID)[0])
                if image.machine == EM_X86_64 and len(desc) >= PRSTATUS_FS_BASE + 8:
                    pointers[lwps[-1]] = struct.unpack_from("<Q", desc, PRSTATUS_FS_BASE)[0]
                if cursig is None:
                    cursig = struct.unpack_from("<H", desc, PRSTATUS_CURSIG)[0]
            elif kind == NT_PRPSINFO and owner == b"CORE" and \
                    len(desc) >= PRPSINFO_FNAME + 16:
                pid = struct.unpack_from("<i", desc, PRPSINFO_PID)[0]
                name = desc[PRPSINFO_FNAME:PRPSINFO_FNAME + 16].split(b"\0", 1)[0]
            elif kind == NT_SIGINFO and len(desc) >= 4 and signo is None:
                signo = struct.unpack_from("<i", desc, 0)[0]
    return ImageProcess(lwps, pid, name, signo, cursig, pointers)


# The C library's description, for libthread_db, of where struct pthread holds the thread's
# tid: its size in bits, a count and its offset.
PTHREAD_TID_SYMBOL = b"_thread_db_pthread_tid"


def pthread_tid_offset(mappings):
    """The offset of the tid in the C library's struct pthread (a thread's control block,
    which its thread pointer points to), read from the libc.so.6 among these Mappings; None
    where it cannot be."""
    for mapping in mappings:
        if mapping.page != 0 or not os.path.basename(mapping.path).startswith("libc.so"):
            continue
        try:
            with ElfFile(mapping.path) as libc:
                found = libc.symbols(PTHREAD_TID_SYMBOL)
                if not found:
                    return None
                data = libc.at_vaddr(found[0][1], 12)
                if len(data) < 12:
                    return None
                bits, _, offset = struct.unpack("<III", data)
                return offset if bits == 32 else None
        except (OSError, ElfError, struct.error):
            return None
    return None


def gdb13_xsave_size(xcr0):
    """The size of the XSAVE area gdb 13 expects for these state components: the layout of
    Intel's processors (x87 and SSE, AVX, MPX, AVX-512, PKRU at their fixed offsets)."""
    for bit, size in ((9, 2696), (5, 2688), (4, 1088), (3, 1024), (2, 832)):
        if xcr0 & (1 << bit):
            return size
    return 576


def short_xsave_notes(path):
    """How many threads of a core image have an x86 XSAVE area (NT_X86_XSTATE) smaller than
    gdb 13 expects for its components: a processor that lays them out otherwise than Intel's
    (AMD's with AVX-512 do), for which gdb 13 warns "Section `.reg-xstate/N' in core file too
    small" once for each such thread and shows none of their AVX registers. 0 for a file
    that is no such image."""
    try:
        with ElfFile(path) as image:
            return sum(1 for kind, _, desc in image.file_notes()
                       if kind == NT_X86_XSTATE and len(desc) >= XSAVE_XCR0 + 8 and
                       len(desc) < gdb13_xsave_size(
                           struct.unpack_from("<Q", desc, XSAVE_XCR0)[0]))
    except (OSError, ElfError, struct.error):
        return 0


def auxv(description):
    """{type: value} of an auxiliary vector (an NT_AUXV note, /proc/PID/auxv)."""
    return dict(struct.iter_unpack("<QQ", description[:len(description) // 16 * 16]))


def image_auxv(path):
    """The auxiliary vector a core image records, or None."""
    try:
        with ElfFile(path) as image:
            return next((auxv(desc) for kind, _, desc in image.file_notes() if kind == NT_AUXV),
                        None)
    except (OSError, ElfError, struct.error):
        return None


def open_core(lwps):
    """The path of a core image of a process with one of these LWPs that this process holds
    open or mapped (a debugger that reads an image does one or the other), taken from the
    links the kernel keeps (/proc/self/fd, /proc/self/map_files), which hold the path's bytes
    whatever they are; None when there is none."""
    seen = set()
    for directory in ("/proc/self/fd", "/proc/self/map_files"):
        try:
            links = sorted(os.listdir(directory))
        except OSError:
            continue
        for link in links:
            try:
                path = os.readlink(os.path.join(directory, link))
            except OSError:
                continue
            if path in seen or not path.startswith("/"):
                continue
            seen.add(path)
            try:
                regular = stat.S_ISREG(os.stat(path).st_mode)  # never open a pipe or device
            except OSError:
                regular = False
            if regular and first_thread(path) in lwps:
                return path
    return None


def first_thread(path):
    """The LWP of the first thread a core image records, or None when path is no core
    image."""
    try:
        with ElfFile(path) as image:
            if image.type == ET_CORE:
                return next((lwp for lwp, _ in image.threads()), None)
    except (OSError, ElfError, struct.error):
        pass
    return None


def image_error(path):
    """Why path cannot be read as a core image at all, or None."""
    if not os.path.exists(path):
        return "no such file: %s" % path
    if os.path.isdir(path) or os.path.getsize(path) == 0:
        return "%s: %s, not a core image" % (path, "a directory" if os.path.isdir(path)
                                               else "an empty file")
    try:
        with ElfFile(path) as image:
            if image.type != ET_CORE:
                return "%s: an ELF file but not a core image" % path
            if not image.whole:
                return "%s: a core image cut short within its program headers, at %d bytes" % (
                    path, image.size)
            # The notes hold every thread's registers: cut within them, no thread can be
            # trusted, whatever a debugger makes of the rest.
            cut = [segment.offset + segment.filesz for segment in image.segments
                   if segment.type == PT_NOTE and segment.offset + segment.filesz > image.size]
            if cut:
                return "%s: a core image cut short within its notes, at %d of %d bytes" % (
                    path, image.size, cut[0])
    except (OSError, ElfError) as error:
        return "%s: %s, not a core image" % (path, error)
    return None


def check_image(image_path, program_path):
    """What keeps the image from being read whole or from matching the program: a file
    shorter than its own program headers say, and a program whose GNU build id is not the
    one the image holds for its main mapping (or no build id to compare). Returns
    ([Problem, ...], the number of bytes of memory the image holds)."""
    problems = []
    with ElfFile(image_path) as image:
        needed = max((segment.offset + segment.filesz for segment in image.segments),
                     default=0)
        if image.size < needed:
            problems.append(Problem("truncated", "the image is truncated at %d of %d bytes: "
                                    "what follows may be short of it" % (image.size, needed),
                                    image_path))
        image_id = image.image_build_id()
        memory = sum(segment.memsz for segment in image.segments if segment.type == PT_LOAD)
    try:
        with ElfFile(program_path) as program:
            program_id = program.build_id()
    except (OSError, ElfError):
        program_id = None
    if image_id is None or program_id is None:
        lacking = ("neither the program nor the image's main mapping holds a GNU build id"
                   if image_id is program_id else "the %s holds no GNU build id" %
                   ("program" if image_id else "image's main mapping"))
        problems.append(Problem("no-build-id", lacking + ", so whether the program is the one "
                                "the image was made of cannot be checked",
                                program_path if image_id else image_path))
    elif image_id != program_id:
        problems.append(Problem("mismatch", "the program's build id %s is not the image's %s: "
                                "the image is not of this program" % (program_id, image_id),
                                program_path))
    return problems, memory
