// SPDX-License-Identifier: MIT
// The boundary of an operation that lets only kel::Exception kinds out.
#pragma once

#include <exception>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "kel/Exceptions.hpp"

namespace kel::thread {

// Runs p_body and returns its result. A kel::Exception kind passes to the caller; any other
// exception ends the process through std::terminate, called while that exception is still
// being handled, so that a terminate handler such as kel::Exception::unexpectedHandler can
// rethrow and report it.
//
// The forced unwinding of a cancelled thread passes unchanged: it is no exception of the
// program, and catching it would end the whole process instead of the one thread. It carries
// no exception object, so the handler that lets it pass binds its reference to null; that is
// how the runtime presents it, so the undefined-behaviour sanitizer is off for this wrapper
// (GCC cannot turn off its null check alone). The body keeps its own checks.
template <typename Body>
__attribute__((no_sanitize("undefined"))) decltype(auto) kindsOnly(Body&& p_body) {
  try {
    return p_body();
  } catch (const Exception&) {
    throw;
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    std::terminate();
  }
}

}  // namespace kel::thread
