// The boundary of an operation that lets only kel::Exception kinds out.
#pragma once

#include <exception>

#include "kel/Exceptions.hpp"

namespace kel::thread {

// Runs p_body and returns its result. A kel::Exception kind passes to the caller; any other
// exception ends the process through std::terminate, called while that exception is still
// being handled, so that a terminate handler such as kel::Exception::unexpectedHandler can
// rethrow and report it.
template <typename Body>
decltype(auto) kindsOnly(Body&& p_body) {
  try {
    return p_body();
  } catch (const Exception&) {
    throw;
  } catch (...) {
    std::terminate();
  }
}

}  // namespace kel::thread
