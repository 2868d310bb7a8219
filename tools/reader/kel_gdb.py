# SPDX-License-Identifier: MIT
# kel_gdb.py - gdb support for programs built on the kel libraries.
#
# A program linked with kel::gdb asks gdb to load this file, which gdb does once the program's
# directory is on its auto-load safe path (gdb -iex "add-auto-load-safe-path DIR" ...); any
# session can also load it by hand:
#
#   (gdb) source PREFIX/share/kel/gdb/kel_gdb.py    # or tools/reader/kel_gdb.py of the sources
#   (gdb) kel-pools                 # every pool of the inferior, with its threads
#   (gdb) kel-threads               # one line per thread, placed in the program's own code
#   (gdb) kel-frame main            # select a frame by its function, then print what it holds:
#   (gdb) print workerPool          #   a kel::thread::BoostThreadPool
#   (gdb) print *this               #   a kel::thread::BoostThread or a class derived from it
#   (gdb) print exception           #   a kel::Exception of any kind: its chain as text
#
# The reader is the package kel_reader beside this file; this file puts its directory first on
# Python's path, imports the package afresh (also where one of that name was imported before,
# from here or elsewhere) and registers its gdb front end, replacing what an earlier load
# registered.

import importlib
import os.path
import sys


def _kel_reader(name):
    """The module name of the package kel_reader beside this file, imported afresh."""
    # This file's own path is its code's: a script that sources it (gdb's auto-load
    # directory does) leaves __file__ its own.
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


_kel_reader("gdb_frontend").register(globals())
