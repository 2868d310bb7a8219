// SPDX-License-Identifier: MIT
// Assertions and naming shared by the tests of the kel libraries.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <typeinfo>

#include "kel/Exceptions.hpp"

// EXPECT_KEL_THROW(statement, kel::SomeKind, "message"): statement throws exactly that kind
// (not a kind derived from it), whose what() and newest record name it, with that message.
// Give the kind with its namespace: its text is compared with what().
#define EXPECT_KEL_THROW(statement, Kind, message)                                                \
  do {                                                                                            \
    bool kelThrown = false;                                                                       \
    try {                                                                                         \
      statement;                                                                                  \
    } catch (const Kind& kelError) {                                                              \
      kelThrown = true;                                                                           \
      EXPECT_EQ(typeid(kelError), typeid(Kind)) << "thrown: " << typeid(kelError).name();         \
      EXPECT_STREQ(kelError.what(), #Kind);                                                       \
      EXPECT_EQ(kelError.getWhat(), #Kind);                                                       \
      EXPECT_EQ(kelError.getMsg(), std::string(message));                                         \
    } catch (const std::exception& kelOther) {                                                    \
      ADD_FAILURE() << #statement " threw " << typeid(kelOther).name() << ": " << kelOther.what() \
                    << ", not " #Kind;                                                            \
      kelThrown = true;                                                                           \
    }                                                                                             \
    if (!kelThrown) {                                                                             \
      ADD_FAILURE() << #statement " did not throw " #Kind;                                        \
    }                                                                                             \
  } while (false)

namespace kel::test {

// Names each case of a parameterised test after the name field of its parameter, in the
// letters, digits and underscores that test names allow: INSTANTIATE_TEST_SUITE_P(Cases,
// SomeTest, testing::ValuesIn(kCases), kel::test::CaseName()).
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& p_info) const {
    std::string name;
    bool gap = false;
    for (const char c : std::string(p_info.param.name)) {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
        if (gap && !name.empty()) {
          name += '_';
        }
        name += c;
        gap = false;
      } else {
        gap = true;
      }
    }
    return name.empty() ? std::to_string(p_info.index) : name;
  }
};

}  // namespace kel::test
