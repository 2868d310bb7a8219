# SPDX-License-Identifier: MIT
"""The parts of scripts/core-image: run (a run of a program that leaves a core image) and demo
(`core-image demo`, what `make demo` prints). The answer key is the reader's own
(kel_reader.keyfile)."""
