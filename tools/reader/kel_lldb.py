# SPDX-License-Identifier: MIT
# kel_lldb.py - lldb support for programs built on the kel libraries: kel-pools and
# kel-threads, with the same tables and answer key as in gdb.
#
#   (lldb) command script import PREFIX/share/kel/lldb/kel_lldb.py   # or tools/reader/ of the sources
#   (lldb) kel-pools                 # every pool of the process, with its threads
#   (lldb) kel-threads               # one line per thread, placed in the program's own code
#   (lldb) kel-pools -json           # the answer key
#
# It needs lldb 16 or newer with its Python module (Debian 12: lldb-16, python3-lldb-16).
# The reader is the package kel_reader beside this file; this file puts its directory first on
# Python's path, imports the package afresh (also where one of that name was imported before,
# from here or elsewhere) and registers its lldb front end.

import importlib
import os.path
import sys


def _kel_reader(name):
    """The module name of the package kel_reader beside this file, imported afresh."""
    here = os.path.dirname(os.path.realpath(sys._getframe().f_code.co_filename))
    if not os.path.isfile(os.path.join(here, "kel_reader", "__init__.py")):
        raise ImportError("kel_reader is not beside %s" % here)
    for loaded in [loaded for loaded in sys.modules if loaded.split(".")[0] == "kel_reader"]:
        del sys.modules[loaded]
    if here in sys.path:
        sys.path.remove(here)
    sys.path.insert(0, here)
    writes = sys.dont_write_bytecode
    sys.dont_write_bytecode = True  # no byte code beside an install or the sources
    try:
        return importlib.import_module("kel_reader." + name)
    finally:
        sys.dont_write_bytecode = writes


def __lldb_init_module(debugger, _internal):
    frontend = _kel_reader("lldb_frontend")
    # lldb finds a command's function by the module that `command script import` imported.
    for name, function in frontend.COMMANDS.items():
        globals()[function.__name__] = function
        debugger.HandleCommand("command script add --overwrite -f %s.%s %s"
                               % (__name__, function.__name__, name))
