// SPDX-License-Identifier: MIT
// Lets gdb load the kel extension (printers for pools, thread objects and exceptions, and the
// kel-pools, kel-threads and kel-frame commands) for a program linked with kel::gdb, also from
// its core images.
//
// The entry below goes into the program's .debug_gdb_scripts section: a few lines of Python
// that gdb runs when it loads the program, once the program's directory is on its auto-load
// safe path. They source kel_gdb.py from the first of these directories that holds it:
//   1. KEL_GDB_RELATIVE_DIR relative to the program's own directory (../share/kel/gdb for a
//      program in bin/), first as gdb names the program, then with symbolic links resolved;
//      this finds the extension of the prefix the program is installed in, wherever it went;
//   2. KEL_GDB_PACKAGE_DIR, only for a program built against an installed kel package: that
//      package's share/kel/gdb as the consumer's build found it. The programs of kel's own
//      build tree have no such entry (an installed kel-demo is the build tree's program
//      copied); the build stages the extension where the relative rule finds it.
// The file loaded is kept in gdb's convenience variable $kel_gdb_extension, and a second entry
// (another program or library of the same session) loads nothing again. When no directory
// holds the file, a message says where it looked. The section is mergeable, so the entry
// appears once however often it is linked in. Elsewhere than on ELF targets this compiles to
// the anchor alone.

// Named undefined on every link that kel::gdb reaches, so that a program takes this object out
// of a static library of its own that was compiled with it.
extern "C" {
extern const char kel_gdb_scripts_anchor;
const char kel_gdb_scripts_anchor = 0;
}

#if defined(KEL_GDB_PACKAGE_DIR)
#define KEL_GDB_PACKAGE_PLACE ".ascii \"    places.append('" KEL_GDB_PACKAGE_DIR "')\\n\"\n"
#else
#define KEL_GDB_PACKAGE_PLACE
#endif

#if defined(__ELF__) && defined(KEL_GDB_RELATIVE_DIR)
// Entry kind 4: the script's name on the first line, then its text, ended by a zero byte. One
// line of the assembler text is one line of the script.
// clang-format off
asm(".pushsection \".debug_gdb_scripts\", \"MS\",%progbits,1\n"
    ".byte 4\n"
    ".ascii \"kel-gdb-extension\\n\"\n"
    ".ascii \"import os.path\\n\"\n"
    ".ascii \"def kel_gdb_load(program):\\n\"\n"
    ".ascii \"    if gdb.convenience_variable('kel_gdb_extension') is not None:\\n\"\n"
    ".ascii \"        return\\n\"\n"
    ".ascii \"    places = []\\n\"\n"
    ".ascii \"    for where in (program, os.path.realpath(program)):\\n\"\n"
    ".ascii \"        places.append(os.path.join(os.path.dirname(where), '" KEL_GDB_RELATIVE_DIR "'))\\n\"\n"
    KEL_GDB_PACKAGE_PLACE
    ".ascii \"    places = [os.path.normpath(place) for place in places]\\n\"\n"
    ".ascii \"    for place in places:\\n\"\n"
    ".ascii \"        path = os.path.join(place, 'kel_gdb.py')\\n\"\n"
    ".ascii \"        if os.path.isfile(path):\\n\"\n"
    ".ascii \"            gdb.execute('source ' + path)\\n\"\n"
    ".ascii \"            gdb.set_convenience_variable('kel_gdb_extension', path)\\n\"\n"
    ".ascii \"            return\\n\"\n"
    ".ascii \"    gdb.write('kel: no kel_gdb.py in ' + ', '.join(dict.fromkeys(places)) +\\n\"\n"
    ".ascii \"              '; the kel printers, kel-pools and kel-threads are not loaded\\\\n', gdb.STDERR)\\n\"\n"
    ".ascii \"kel_gdb_load(gdb.current_objfile().filename)\\n\"\n"
    ".byte 0\n"
    ".popsection\n");
// clang-format on
#endif
