// SPDX-License-Identifier: MIT
// What a test run takes from its environment: seeds, sizes and paths.
#pragma once

#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kel::test {

// The text of the environment variable p_name; p_default when it is unset.
inline std::string environmentText(const char* p_name, const std::string& p_default = "") {
  const char* const text = std::getenv(p_name);
  return text != nullptr ? std::string(text) : p_default;
}

// The number in the environment variable p_name; nothing when it is unset or empty. Text that
// is not a whole number of the type (a negative one for an unsigned type, trailing letters)
// throws std::invalid_argument naming the variable: a mistyped seed must not pass for none.
template <typename Number>
std::optional<Number> environmentNumber(const char* p_name) {
  static_assert(std::is_arithmetic_v<Number>);
  const std::string text = environmentText(p_name);
  if (text.empty()) {
    return std::nullopt;
  }
  std::istringstream stream(text);
  Number value{};
  const bool negative = text.find('-') != std::string::npos;
  if ((std::is_unsigned_v<Number> && negative) || !(stream >> value) ||
      !(stream >> std::ws).eof()) {
    throw std::invalid_argument(std::string(p_name) + "=" + text + " is not a number of its kind");
  }
  return value;
}

}  // namespace kel::test
