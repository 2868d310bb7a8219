# SPDX-License-Identifier: MIT
"""The parts of scripts/bench, one job each: passes runs the benchmark programs, results reads
what they wrote, table and chart turn it into the document's table and its chart, and counts
takes the figures of perf and valgrind."""
