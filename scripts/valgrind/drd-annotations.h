// SPDX-License-Identifier: MIT
// Force-included into every translation unit of the valgrind build (-include): lets DRD see
// the ordering of libstdc++'s reference counts (std::shared_ptr, ...), which DRD otherwise
// reports as conflicts between the thread that drops the last reference and the others.
#pragma once

#include <valgrind/drd.h>

// libstdc++ announces each reference-count change through these two hooks.
#define _GLIBCXX_SYNCHRONIZATION_HAPPENS_BEFORE(addr) ANNOTATE_HAPPENS_BEFORE(addr)
#define _GLIBCXX_SYNCHRONIZATION_HAPPENS_AFTER(addr) ANNOTATE_HAPPENS_AFTER(addr)

// The last release of a std::shared_ptr otherwise takes a shortcut that clears both counts
// with plain stores before it announces anything; libstdc++ leaves the shortcut out for race
// detectors it knows of, and this build asks it to do the same for DRD.
#define _GLIBCXX_TSAN 1
