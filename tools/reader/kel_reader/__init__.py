# SPDX-License-Identifier: MIT
"""kel_reader: what a debugger shows of a process, or of a core image of one, built on the kel
libraries: its pools, the thread objects they hold, where each thread is, and the answer key
of an image.

records   the reading as typed records, and the key's data of them
elf       the ELF files themselves: program headers, notes, build ids, the image's checks
model     the reading, over the Debugger interface that a front end implements
render    the tables, the key, the commands' help, a kel::Exception's text, the reading cache
gdb_frontend, lldb_frontend
          the two front ends, which adapt one debugger each and import it
keyfile   the answer key of an image file, written through gdb

The debuggers load it through kel_gdb.py and kel_lldb.py, which sit beside this package's
directory wherever it is (tools/reader of the sources, share/kel/gdb and share/kel/lldb of the
build tree and of an install) and put that directory first on Python's path.
"""
