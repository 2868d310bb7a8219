// Lets gdb load the kel extension (printers for pools, thread objects and exceptions, and the
// kel-threads command) for a program linked with kel::gdb, also from its core images.
//
// The entry below goes into the program's .debug_gdb_scripts section: a few lines of Python
// that gdb runs when it loads the program, once the program's directory is on its auto-load
// safe path. They source kel_gdb.py from the installed share/kel/gdb directory, or else from
// the source tree the library was built from. The section is mergeable, so the entry appears
// once however often it is linked in. Elsewhere than on ELF targets this compiles to the
// anchor alone.

// Referenced by the link option of kel::gdb, so that a static link keeps this object.
extern "C" {
extern const char kel_gdb_scripts_anchor;
const char kel_gdb_scripts_anchor = 0;
}

#if defined(__ELF__) && defined(KEL_GDB_INSTALL_DIR) && defined(KEL_GDB_SOURCE_DIR)
// Entry kind 4: the script's name on the first line, then its text, ended by a zero byte.
asm(".pushsection \".debug_gdb_scripts\", \"MS\",%progbits,1\n"
    ".byte 4\n"
    ".ascii \"kel-gdb-extension\\n\"\n"
    ".ascii \"import os.path\\n\"\n"
    ".ascii \"for kel_gdb_dir in ('" KEL_GDB_INSTALL_DIR "', '" KEL_GDB_SOURCE_DIR "'):\\n\"\n"
    ".ascii \"    kel_gdb_file = os.path.join(kel_gdb_dir, 'kel_gdb.py')\\n\"\n"
    ".ascii \"    if os.path.isfile(kel_gdb_file):\\n\"\n"
    ".ascii \"        gdb.execute('source ' + kel_gdb_file)\\n\"\n"
    ".ascii \"        break\\n\"\n"
    ".byte 0\n"
    ".popsection\n");
#endif
