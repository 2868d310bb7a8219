// SPDX-License-Identifier: MIT
// Tests of kel::Exception, its three kinds, the text form, getLastError and the terminate
// handler.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
#include <locale>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Allocations.hpp"
#include "kel/Exceptions.hpp"

namespace {

using Data = kel::Exception::Data;

// The base class on its own: its constructors name no record, and setWhat is reachable.
class PlainException : public kel::Exception {
 public:
  using kel::Exception::Exception;
  using kel::Exception::setWhat;
};

void expectRecord(const Data& p_data, const std::string& p_msg, const std::string& p_file,
                  int p_line, const std::string& p_what) {
  EXPECT_EQ(p_data.getMsg(), p_msg);
  EXPECT_EQ(p_data.getFile(), p_file);
  EXPECT_EQ(p_data.getLine(), p_line);
  EXPECT_EQ(p_data.getWhat(), p_what);
}

// Message, file, line and what of every record, oldest first, for comparing whole chains.
std::vector<std::string> describe(const std::list<Data>& p_list) {
  std::vector<std::string> result;
  for (const Data& it : p_list) {
    result.push_back(it.getWhat() + "|" + it.getMsg() + "|" + it.getFile() + "|" +
                     std::to_string(it.getLine()));
  }
  return result;
}

// Where each record of p_list lives: the same addresses after a move show that no record
// was copied.
std::vector<const Data*> nodesOf(const std::list<Data>& p_list) {
  std::vector<const Data*> result;
  for (const Data& it : p_list) {
    result.push_back(&it);
  }
  return result;
}

// Long enough that every string of a record lives on the heap, so that a copied record
// cannot go unnoticed by an allocation count.
const std::string throwSite = "/opt/build/KELVORN/lib/Reader.cpp";
const std::string levelSite = "/opt/build/KELVORN/app/Worker.cpp";

// The records a chain gathers on its way up through four more levels: five in all.
void addFourLevels(kel::Exception& p_e) {
  for (int level = 1; level <= 4; ++level) {
    p_e.pushBack("Level " + std::to_string(level) + " cannot continue its work", levelSite,
                 100 + level);
  }
}

// A local five-record chain thrown by name, as seen before the throw and in the handler.
struct LocalThrow {
  std::vector<std::string> before;
  std::vector<std::string> caught;
  std::vector<const Data*> nodesBefore;
  std::vector<const Data*> nodesCaught;
  bool caughtAsKind = false;
  // Requests for memory from the throw to the start of the handler, when they were refused.
  uint64_t refused = 0;
};

// Builds the chain, then throws it with `throw e;` and catches it. With p_refuseMemory every
// operator new from the throw until the handler begins is refused: one there, inside the
// noexcept constructors, ends the process.
template <typename Kind>
LocalThrow throwLocalChain(const bool p_refuseMemory) {
  LocalThrow result;
  std::optional<kel::test::ScopedAllocationLimit> refuseAll;
  try {
    Kind e("Cannot read the input file", throwSite, 120);
    addFourLevels(e);
    result.before = describe(e.getList());
    result.nodesBefore = nodesOf(e.getList());
    if (p_refuseMemory) {
      refuseAll.emplace(0);
    }
    throw e;
  } catch (const Kind& caught) {
    if (refuseAll) {
      result.refused = refuseAll->refused();
      refuseAll.reset();
    }
    result.caughtAsKind = true;
    result.caught = describe(caught.getList());
    result.nodesCaught = nodesOf(caught.getList());
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// The three kinds, as one typed table.

template <typename Kind>
struct KindName;
template <>
struct KindName<kel::IOException> {
  static constexpr const char* value = "kel::IOException";
};
template <>
struct KindName<kel::IllegalArgumentException> {
  static constexpr const char* value = "kel::IllegalArgumentException";
};
template <>
struct KindName<kel::IllegalStateException> {
  static constexpr const char* value = "kel::IllegalStateException";
};

template <typename Kind>
class ExceptionKindTest : public testing::Test {
 protected:
  const std::string m_name = KindName<Kind>::value;
};

using Kinds =
    testing::Types<kel::IOException, kel::IllegalArgumentException, kel::IllegalStateException>;
// Names the typed tests after the kind, e.g. ExceptionKindTest/IOException.
struct KindTestName {
  template <typename Kind>
  static std::string GetName(int) {
    return std::string(KindName<Kind>::value).substr(std::string("kel::").size());
  }
};
TYPED_TEST_SUITE(ExceptionKindTest, Kinds, KindTestName);

TYPED_TEST(ExceptionKindTest, HasOneRecordNamedAfterTheKind) {
  const TypeParam e("Bad size!", "/src/KELVORN/lib/Sizes", 17);
  EXPECT_STREQ(e.what(), this->m_name.c_str());
  ASSERT_EQ(e.getList().size(), 1u);
  expectRecord(e.getList().front(), "Bad size!", "/src/KELVORN/lib/Sizes", 17, this->m_name);
  expectRecord(e.getData(), "Bad size!", "/src/KELVORN/lib/Sizes", 17, this->m_name);
  EXPECT_EQ(e.getMsg(), "Bad size!");
  EXPECT_EQ(e.getFile(), "/src/KELVORN/lib/Sizes");
  EXPECT_EQ(e.getLine(), 17);
  EXPECT_EQ(e.getWhat(), this->m_name);
}

TYPED_TEST(ExceptionKindTest, IsCaughtAsExceptionAndAsStdException) {
  try {
    throw TypeParam("thrown", "file", 1);
  } catch (const kel::Exception& e) {
    EXPECT_STREQ(e.what(), this->m_name.c_str());
    EXPECT_EQ(e.getMsg(), "thrown");
  }
  try {
    throw TypeParam("thrown", "file", 2);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), this->m_name.c_str());
  }
}

TYPED_TEST(ExceptionKindTest, PushBackAppendsARecordNamedAfterTheKind) {
  TypeParam e("Cannot read input", "/opt/build/KELVORN/lib/Reader", 120);
  e.pushBack("Worker cannot continue", "/opt/build/KELVORN/app/Worker", 57);
  ASSERT_EQ(e.getList().size(), 2u);
  expectRecord(e.getList().front(), "Cannot read input", "/opt/build/KELVORN/lib/Reader", 120,
               this->m_name);
  expectRecord(e.getList().back(), "Worker cannot continue", "/opt/build/KELVORN/app/Worker", 57,
               this->m_name);
  EXPECT_EQ(e.getMsg(), "Worker cannot continue");
  EXPECT_EQ(e.getFile(), "/opt/build/KELVORN/app/Worker");
  EXPECT_EQ(e.getLine(), 57);
  EXPECT_EQ(e.str(), this->m_name + " [File: KELVORN/lib/Reader, Line: 120]\n" +
                         "    Cannot read input\n" + this->m_name +
                         " [File: KELVORN/app/Worker, Line: 57]\n" +
                         "    Worker cannot continue\n");
}

TYPED_TEST(ExceptionKindTest, CopyHasItsOwnRecordsInTheSameOrder) {
  TypeParam original("first", "a", 1);
  original.pushBack("second", "b", 2);
  TypeParam copy(original);
  EXPECT_EQ(describe(copy.getList()), describe(original.getList()));
  EXPECT_STREQ(copy.what(), this->m_name.c_str());

  copy.pushBack("only in the copy", "c", 3);
  EXPECT_EQ(original.getList().size(), 2u);
  EXPECT_EQ(original.getMsg(), "second");
}

TYPED_TEST(ExceptionKindTest, ChainedConstructorCopiesTheRecordsFirstThenNamesItsOwn) {
  kel::IllegalArgumentException previous("cause", "/x/KELVORN/a", 10);
  previous.pushBack("context", "/x/KELVORN/b", 20);
  const std::vector<std::string> before = describe(previous.getList());
  const std::string previousText = previous.str();

  const TypeParam e("outer", "/x/KELVORN/c", 30, previous);
  ASSERT_EQ(e.getList().size(), 3u);
  auto it = e.getList().begin();
  expectRecord(*it++, "cause", "/x/KELVORN/a", 10, "kel::IllegalArgumentException");
  expectRecord(*it++, "context", "/x/KELVORN/b", 20, "kel::IllegalArgumentException");
  expectRecord(*it, "outer", "/x/KELVORN/c", 30, this->m_name);
  EXPECT_EQ(e.getMsg(), "outer");
  EXPECT_EQ(e.getLine(), 30);
  EXPECT_STREQ(e.what(), this->m_name.c_str());

  EXPECT_EQ(describe(previous.getList()), before);
  EXPECT_EQ(previous.str(), previousText);
}

TYPED_TEST(ExceptionKindTest, ListConstructorCopiesTheRecordsUnchanged) {
  const std::list<Data> records = {
      Data("one", "f1", 1, "kel::IOException"),
      Data("two", "f2", 2),
      Data("three", "f3", 3, "some::Other"),
  };
  const TypeParam e(records);
  EXPECT_EQ(describe(e.getList()), describe(records));
  EXPECT_EQ(e.getWhat(), "some::Other");
  EXPECT_STREQ(e.what(), this->m_name.c_str());
}

TYPED_TEST(ExceptionKindTest, ListOfRecordsConvertsImplicitly) {
  static_assert(std::is_convertible_v<const std::list<Data>&, TypeParam>);
  const std::list<Data> records = {
      Data("one", "f1", 1, "kel::IOException"),
      Data("two", "f2", 2, "some::Other"),
  };
  const TypeParam e = records;
  EXPECT_EQ(describe(e.getList()), describe(records));
  EXPECT_STREQ(e.what(), this->m_name.c_str());

  // Where a kind is expected, the records will do.
  const auto newestWhat = [](const TypeParam& p_e) { return p_e.getWhat(); };
  EXPECT_EQ(newestWhat(records), "some::Other");
}

TYPED_TEST(ExceptionKindTest, MoveHandsTheWholeChainOverAndLeavesAnEmptyOne) {
  static_assert(std::is_nothrow_move_constructible_v<TypeParam>);
  static_assert(std::is_nothrow_move_assignable_v<TypeParam>);
  static_assert(std::is_copy_constructible_v<TypeParam>);
  static_assert(!std::is_copy_assignable_v<TypeParam>, "records are never assigned to");
  static_assert(sizeof(TypeParam) == sizeof(std::exception) + sizeof(std::list<Data>),
                "the chain stays the only field");
  TypeParam source("Cannot read the input file", throwSite, 120);
  addFourLevels(source);
  const std::vector<std::string> records = describe(source.getList());
  const std::vector<const Data*> nodes = nodesOf(source.getList());
  ASSERT_EQ(records.size(), 5u);

  // The moved-from object stays usable: empty newest-record values, and it takes records.
  const auto expectEmptyAndUsable = [this](TypeParam& p_e) {
    EXPECT_TRUE(p_e.getList().empty());
    EXPECT_EQ(p_e.getMsg(), "");
    EXPECT_EQ(p_e.getFile(), "");
    EXPECT_EQ(p_e.getLine(), 0);
    EXPECT_EQ(p_e.getWhat(), "");
    EXPECT_EQ(p_e.str(), "");
    EXPECT_STREQ(p_e.what(), this->m_name.c_str());
    p_e.pushBack("again", "g", 7);
    ASSERT_EQ(p_e.getList().size(), 1u);
    expectRecord(p_e.getData(), "again", "g", 7, this->m_name);
  };

  TypeParam moved(std::move(source));
  EXPECT_EQ(describe(moved.getList()), records);
  EXPECT_EQ(nodesOf(moved.getList()), nodes);
  EXPECT_EQ(moved.getMsg(), "Level 4 cannot continue its work");
  expectEmptyAndUsable(source);

  TypeParam target("replaced", "h", 9);
  target = std::move(moved);
  EXPECT_EQ(describe(target.getList()), records);
  EXPECT_EQ(nodesOf(target.getList()), nodes);
  expectEmptyAndUsable(moved);

  TypeParam& alias = target;
  target = std::move(alias);
  EXPECT_EQ(describe(target.getList()), records);
}

TYPED_TEST(ExceptionKindTest, ThrowingALocalByNameMovesItsRecords) {
  const LocalThrow result = throwLocalChain<TypeParam>(false);
  ASSERT_TRUE(result.caughtAsKind);
  ASSERT_EQ(result.before.size(), 5u);
  EXPECT_EQ(result.caught, result.before);
  EXPECT_EQ(result.nodesCaught, result.nodesBefore) << "the records were copied";
}

// From the throw to the handler not one operator new: the local's records travel as they
// are. A refused request ends the child, which the exit status shows.
TYPED_TEST(ExceptionKindTest, ThrowingALocalByNameAsksForNoMemory) {
  if (!kel::test::ScopedAllocationLimit::available()) {
    GTEST_SKIP() << "no operator new of the tests' own in this build";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const LocalThrow result = throwLocalChain<TypeParam>(true);
        std::cerr << "refused " << result.refused << ", same records "
                  << (result.caughtAsKind && result.caught == result.before) << "\n";
        std::exit(result.refused == 0 && result.caughtAsKind && result.caught == result.before ? 0
                                                                                               : 1);
      },
      testing::ExitedWithCode(0), "refused 0, same records 1");
}

// ---------------------------------------------------------------------------------------
// The base class's own constructors, setWhat and the empty chain.

TEST(ExceptionTest, BaseConstructorsAppendAnUnnamedRecord) {
  const PlainException single("alone", "f", 5);
  ASSERT_EQ(single.getList().size(), 1u);
  expectRecord(single.getData(), "alone", "f", 5, "");
  EXPECT_STREQ(single.what(), "kel::Exception");

  const kel::IOException previous("cause", "g", 6);
  const PlainException chained("outer", "h", 7, previous);
  ASSERT_EQ(chained.getList().size(), 2u);
  expectRecord(chained.getList().front(), "cause", "g", 6, "kel::IOException");
  expectRecord(chained.getList().back(), "outer", "h", 7, "");
  EXPECT_EQ(previous.getList().size(), 1u);
}

TEST(ExceptionTest, BaseConvertsFromRecordsAndMovesWithoutFailing) {
  static_assert(std::is_convertible_v<const std::list<Data>&, PlainException>,
                "the base's own list constructor is not explicit");
  static_assert(std::is_nothrow_move_constructible_v<PlainException>);
  static_assert(std::is_nothrow_move_assignable_v<kel::Exception>);
  static_assert(!std::is_copy_assignable_v<kel::Exception>, "records are never assigned to");

  const PlainException e = std::list<Data>{Data("a", "f", 1, "kel::Named")};
  EXPECT_EQ(e.getWhat(), "kel::Named");
}

// Assigned through the base, an exception takes the other's records, names and all, and
// stays of its own kind.
TEST(ExceptionTest, MoveAssignmentThroughTheBaseKeepsTheKind) {
  kel::IOException target("replaced", "f", 1);
  kel::IllegalStateException source("Not started!", "g", 2);
  source.pushBack("Worker cannot continue", "h", 3);
  const std::vector<std::string> records = describe(source.getList());

  kel::Exception& base = target;
  base = std::move(source);
  EXPECT_EQ(describe(target.getList()), records);
  EXPECT_STREQ(target.what(), "kel::IOException");
  EXPECT_EQ(target.getWhat(), "kel::IllegalStateException");
  EXPECT_TRUE(source.getList().empty());

  target.pushBack("one more", "i", 4);
  EXPECT_EQ(target.getWhat(), "kel::IOException");
}

TEST(ExceptionTest, SetWhatRenamesOnlyTheNewestRecord) {
  PlainException e(std::list<Data>{Data("a", "f", 1, "old"), Data("b", "f", 2, "older")});
  e.setWhat("new");
  EXPECT_EQ(e.getList().front().getWhat(), "old");
  EXPECT_EQ(e.getList().back().getWhat(), "new");
  EXPECT_EQ(e.getMsg(), "b");
}

TEST(ExceptionTest, EmptyChainGivesEmptyValuesAndIgnoresSetWhat) {
  PlainException e{std::list<Data>()};
  EXPECT_TRUE(e.getList().empty());
  EXPECT_EQ(e.getMsg(), "");
  EXPECT_EQ(e.getFile(), "");
  EXPECT_EQ(e.getLine(), 0);
  EXPECT_EQ(e.getWhat(), "");
  expectRecord(e.getData(), "", "", 0, "");
  EXPECT_EQ(e.str(), "");

  e.setWhat("kel::Renamed");
  EXPECT_TRUE(e.getList().empty());
  EXPECT_EQ(e.getWhat(), "");

  // The empty values are shared; another empty exception must not see a rename either.
  const kel::IOException other{std::list<Data>()};
  EXPECT_EQ(other.getWhat(), "");
}

// ---------------------------------------------------------------------------------------
// Text form.

struct TextCase {
  const char* name;
  std::list<Data> records;
  std::string expected;
};

TEST(ExceptionTest, StrWritesTwoLinesPerRecordOldestFirst) {
  const TextCase cases[] = {
      {"one record",
       {Data("Cannot read input", "/opt/build/KELVORN/lib/Reader", 120, "kel::IOException")},
       "kel::IOException [File: KELVORN/lib/Reader, Line: 120]\n    Cannot read input\n"},
      {"empty message leaves four spaces",
       {Data("", "f", 1, "kel::IOException")},
       "kel::IOException [File: f, Line: 1]\n    \n"},
      {"empty what", {Data("m", "f", 2)}, " [File: f, Line: 2]\n    m\n"},
      {"negative line", {Data("m", "f", -42, "w")}, "w [File: f, Line: -42]\n    m\n"},
      {"line zero", {Data("m", "f", 0, "w")}, "w [File: f, Line: 0]\n    m\n"},
      {"lowest line, every digit",
       {Data("m", "f", std::numeric_limits<int>::min(), "w")},
       "w [File: f, Line: -2147483648]\n    m\n"},
      {"highest line, every digit",
       {Data("m", "f", std::numeric_limits<int>::max(), "w")},
       "w [File: f, Line: 2147483647]\n    m\n"},
      {"path without marker kept whole",
       {Data("m", "/usr/src/other.cpp", 3, "w")},
       "w [File: /usr/src/other.cpp, Line: 3]\n    m\n"},
      {"message with its own line feed",
       {Data("first\nsecond", "f", 4, "w")},
       "w [File: f, Line: 4]\n    first\nsecond\n"},
      {"two records in order",
       {Data("Cannot read input", "/opt/build/KELVORN/lib/Reader", 120, "kel::IOException"),
        Data("Worker cannot continue", "/opt/build/KELVORN/app/Worker", 57,
             "kel::IllegalStateException")},
       "kel::IOException [File: KELVORN/lib/Reader, Line: 120]\n"
       "    Cannot read input\n"
       "kel::IllegalStateException [File: KELVORN/app/Worker, Line: 57]\n"
       "    Worker cannot continue\n"},
      {"empty chain", {}, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const kel::IOException e(c.records);
    EXPECT_EQ(e.str(), c.expected);
    std::ostringstream out;
    out << "<" << e << ">";
    EXPECT_EQ(out.str(), "<" + c.expected + ">");
  }
}

// A global locale that groups digits must not reach the line numbers.
TEST(ExceptionTest, StrWritesLineNumbersWithoutGrouping) {
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
  };
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new Grouping));
  const std::string text = kel::IOException("m", "f", 1234567).str();
  std::locale::global(previous);
  EXPECT_EQ(text, "kel::IOException [File: f, Line: 1234567]\n    m\n");
}

// Sixteen records of 4 KiB each, a text form of more than 64 KiB.
std::list<Data> sixteenPages() {
  std::list<Data> records;
  for (int index = 0; index < 16; ++index) {
    records.emplace_back(std::string(4096, static_cast<char>('a' + index)),
                         "/opt/build/KELVORN/lib/Reader", index, "kel::IOException");
  }
  return records;
}

// A stream buffer that writes into a string reserved beforehand, so that writing a text no
// longer than the reservation asks for no memory.
class ReservedStringBuffer : public std::streambuf {
 public:
  explicit ReservedStringBuffer(std::string& p_text) : m_text(p_text) {}

 protected:
  int_type overflow(int_type p_char) override {
    if (!traits_type::eq_int_type(p_char, traits_type::eof())) {
      m_text.push_back(traits_type::to_char_type(p_char));
    }
    return traits_type::not_eof(p_char);
  }
  std::streamsize xsputn(const char* p_chars, std::streamsize p_count) override {
    m_text.append(p_chars, static_cast<std::string::size_type>(p_count));
    return p_count;
  }

 private:
  std::string& m_text;
};

struct ExactSizeCase {
  const char* name;
  std::list<Data> records;
};

struct RenderIntoCase {
  const char* name;
  // Puts p_e's text form into p_text, which holds room for it already; false when the
  // stream reported a failure.
  std::function<bool(const kel::Exception& p_e, std::string& p_text)> render;
};

// The text form asks for its memory once, for exactly its own size: where that much can be
// had it comes whole, also where a string grown piece by piece would ask for up to twice
// as much on the way.
TEST(ExceptionTest, TextFormNeedsNoMoreMemoryThanItsOwnSize) {
  if (!kel::test::ScopedAllocationLimit::available()) {
    GTEST_SKIP() << "no operator new of the tests' own in this build";
  }
  const ExactSizeCase chains[] = {
      {"one short record",
       {Data("Cannot read input", "/opt/build/KELVORN/lib/Reader", 120, "kel::IOException")}},
      {"one record of a thousand characters",
       {Data(std::string(1000, 'm'), "/opt/build/KELVORN/lib/Reader", 7, "kel::IOException")}},
      {"five records of different sizes",
       {Data("Cannot read input", "/opt/build/KELVORN/lib/Reader", 120, "kel::IOException"),
        Data(std::string(300, 'x'), "/opt/build/KELVORN/app/Worker", 57, "kel::IOException"),
        Data("", "f", 1, ""), Data(std::string(2000, 'y'), "g", -3, "kel::IllegalStateException"),
        Data("Worker cannot continue", "/opt/build/KELVORN/app/Worker", 58,
             "kel::IllegalArgumentException")}},
      {"sixteen records of 4 KiB", sixteenPages()},
  };
  const RenderIntoCase renders[] = {
      {"str()",
       [](const kel::Exception& p_e, std::string& p_text) {
         p_text = p_e.str();
         return true;
       }},
      {"operator<<",
       [](const kel::Exception& p_e, std::string& p_text) {
         ReservedStringBuffer buffer(p_text);
         std::ostream out(&buffer);
         out << p_e;
         return static_cast<bool>(out);
       }},
  };
  for (const ExactSizeCase& chain : chains) {
    SCOPED_TRACE(chain.name);
    const kel::IOException e(chain.records);
    const std::string whole = e.str();
    // A heap string of n characters takes n + 1 bytes, its terminating null included.
    const size_t exactSize = whole.size() + 1;
    for (const RenderIntoCase& render : renders) {
      SCOPED_TRACE(render.name);
      std::string text;
      text.reserve(whole.size());
      // Nothing under the limit reports: a report asks for memory of its own.
      bool good = false;
      bool threw = false;
      uint64_t refused = 0;
      {
        const kel::test::ScopedAllocationLimit limit(exactSize);
        try {
          good = render.render(e, text);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        refused = limit.refused();
      }
      if (threw) {
        ADD_FAILURE() << "std::bad_alloc under a limit of " << exactSize << " bytes, " << refused
                      << " request(s) refused";
        continue;
      }
      EXPECT_TRUE(good);
      EXPECT_EQ(refused, 0u);
      // Compared whole, but not printed: a text of 64 KiB would bury the report.
      EXPECT_EQ(text.size(), whole.size());
      EXPECT_TRUE(text == whole) << "the text differs from the one made without a limit";
    }
    // The text's own size is the least it can live in: the limit above is the tightest there is.
    bool refusedBelow = false;
    {
      const kel::test::ScopedAllocationLimit tighter(exactSize - 1);
      try {
        static_cast<void>(e.str());
      } catch (const std::bad_alloc&) {
        refusedBelow = true;
      }
    }
    EXPECT_TRUE(refusedBelow) << "no std::bad_alloc under a limit of " << exactSize - 1 << " bytes";
  }
}

struct RenderCase {
  const char* name;
  std::function<std::string(const kel::Exception&)> render;
};

// The text form comes whole or not at all: when memory runs out it throws std::bad_alloc,
// never the records that happened to fit.
TEST(ExceptionTest, TextFormThrowsBadAllocWhenMemoryRunsOut) {
  if (!kel::test::ScopedAllocationLimit::available()) {
    GTEST_SKIP() << "no operator new of the tests' own in this build";
  }
  const kel::IOException e(sixteenPages());
  const std::string whole = e.str();
  ASSERT_GT(whole.size(), 16u * 4096);
  const RenderCase cases[] = {
      {"str()", [](const kel::Exception& p_e) { return p_e.str(); }},
      {"operator<<",
       [](const kel::Exception& p_e) {
         std::ostringstream out;
         out << p_e;
         return out.str();
       }},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const kel::test::ScopedAllocationLimit limit(16 * 1024);
    EXPECT_THROW(c.render(e), std::bad_alloc);
    EXPECT_GT(limit.refused(), 0u);
  }
  // With memory to spare, the same chain renders in full.
  EXPECT_EQ(e.str(), whole);
}

struct RelativeFileCase {
  const char* path;
  const char* expected;
};

TEST(ExceptionTest, RelativeFileStartsAtTheFirstMarker) {
  const RelativeFileCase cases[] = {
      {"/usr/src/lib/Reader.cpp", "/usr/src/lib/Reader.cpp"},
      {"KELVORN/lib/Reader.cpp", "KELVORN/lib/Reader.cpp"},
      {"/opt/build/KELVORN/lib/Reader", "KELVORN/lib/Reader"},
      {"/a/KELVORN/b/KELVORN/c.cpp", "KELVORN/b/KELVORN/c.cpp"},
      {"/a/kelvorn/b.cpp", "/a/kelvorn/b.cpp"},
      {"/a/Kelvorn/b.cpp", "/a/Kelvorn/b.cpp"},
      {"/home/OLDKELVORNTREE/b.cpp", "KELVORNTREE/b.cpp"},
      {"", ""},
      {"KELVOR/b.cpp", "KELVOR/b.cpp"},
  };
  for (const RelativeFileCase& c : cases) {
    SCOPED_TRACE(c.path);
    const Data data("m", c.path, 1);
    EXPECT_EQ(data.getRelativeFile(), c.expected);
    EXPECT_EQ(data.getFile(), c.path);
  }
}

// ---------------------------------------------------------------------------------------
// getLastError.

TEST(ExceptionTest, GetLastErrorGivesTheSystemTextForErrno) {
  const int errors[] = {0, EPERM, ENOENT, EINTR, EAGAIN, EACCES, ERANGE, ETIMEDOUT, 4711, -3};
  for (const int error : errors) {
    SCOPED_TRACE(error);
    const std::string expected = std::strerror(error);
    errno = error;
    EXPECT_EQ(kel::Exception::getLastError(), expected);
  }
}

TEST(ExceptionTest, GetLastErrorReadsTheCallingThreadsOwnErrno) {
  // Unknown numbers make the text depend on the number, so a buffer shared between threads
  // would show up as another thread's number.
  const std::vector<int> errors = {ENOENT, EACCES, 4711, 4712, 4713, 4714};
  std::vector<std::string> expected;
  for (const int error : errors) {
    expected.push_back(std::strerror(error));
  }
  std::vector<int> mismatches(errors.size(), 0);
  std::vector<std::thread> threads;
  for (size_t index = 0; index < errors.size(); ++index) {
    threads.emplace_back([&, index] {
      for (int round = 0; round < 2000; ++round) {
        errno = errors[index];
        if (kel::Exception::getLastError() != expected[index]) {
          ++mismatches[index];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (size_t index = 0; index < errors.size(); ++index) {
    EXPECT_EQ(mismatches[index], 0) << "errno " << errors[index];
  }
}

// ---------------------------------------------------------------------------------------
// unexpectedHandler, in a child process whose standard output is a pipe.

struct ChildResult {
  std::string output;
  int status = 0;
};

// Runs p_body in a forked child with standard output on a pipe, and returns what the child
// wrote and how it ended. A pipe is fully buffered, so only a flushed report arrives.
ChildResult runInChild(void (*p_body)()) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::fflush(stdout);
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    alarm(10);  // a hang ends as SIGALRM, not as a stuck test
    p_body();
    std::_Exit(0);
  }
  close(fds[1]);
  char buffer[512];
  ssize_t count;
  while ((count = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    result.output.append(buffer, static_cast<size_t>(count));
  }
  close(fds[0]);
  while (waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// Not inline, so that the compiler does not see the throw inside the noexcept caller.
[[noreturn]] __attribute__((noinline)) void raise(int p_which) {
  switch (p_which) {
    case 0:
      throw kel::IOException("Cannot read input", "/opt/build/KELVORN/lib/Reader", 120);
    case 1:
      throw std::runtime_error("plain failure");
    default:
      throw 42;
  }
}

template <int Which>
void escapeNoexcept() noexcept {
  std::set_terminate(&kel::Exception::unexpectedHandler);
  raise(Which);
}

void callWithoutException() {
  std::set_terminate(&kel::Exception::unexpectedHandler);
  kel::Exception::unexpectedHandler();
}

struct HandlerCase {
  const char* name;
  void (*body)();
  const char* expected;
};

TEST(ExceptionHandlerTest, ReportsTheEscapingExceptionThenAborts) {
  const HandlerCase cases[] = {
      {"kel kind", &escapeNoexcept<0>,
       "\nkel::Exception::unexpectedHandler()\n"
       "kel::IOException [File: KELVORN/lib/Reader, Line: 120]\n"
       "    Cannot read input\n"},
      {"std::exception", &escapeNoexcept<1>,
       "\nkel::Exception::unexpectedHandler()\nplain failure\n"},
      {"int", &escapeNoexcept<2>, "\nkel::Exception::unexpectedHandler()\nUnknown exception!\n"},
      {"no exception being handled", &callWithoutException,
       "\nkel::Exception::unexpectedHandler()\n"},
  };
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult result = runInChild(c.body);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGABRT)
        << "status " << result.status;
  }
}

// Calls unexpectedHandler() inside a catch of what raise(Which) throws, and catches what it
// rethrows: exits with 0 when that is the very object that was being handled, 1 when it is
// another, 2 when it is of another type.
template <int Which, typename Thrown>
void callInsideACatch() {
  const void* handled = nullptr;
  try {
    try {
      raise(Which);
    } catch (const Thrown& e) {
      handled = &e;
      kel::Exception::unexpectedHandler();
    }
  } catch (const Thrown& rethrown) {
    std::cout.flush();
    std::_Exit(&rethrown == handled ? 0 : 1);
  } catch (...) {
    std::_Exit(2);
  }
}

// Called inside a catch, the handler reports the exception and rethrows that same object, of
// whatever type, so that an outer handler (or the runtime) sees what was thrown.
TEST(ExceptionHandlerTest, CalledInsideACatchRethrowsTheSameObject) {
  const HandlerCase cases[] = {
      {"kel kind", &callInsideACatch<0, kel::IOException>,
       "\nkel::Exception::unexpectedHandler()\n"
       "kel::IOException [File: KELVORN/lib/Reader, Line: 120]\n"
       "    Cannot read input\n"},
      {"std::exception", &callInsideACatch<1, std::runtime_error>,
       "\nkel::Exception::unexpectedHandler()\nplain failure\n"},
      {"int", &callInsideACatch<2, int>,
       "\nkel::Exception::unexpectedHandler()\nUnknown exception!\n"},
  };
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult result = runInChild(c.body);
    EXPECT_EQ(result.output, c.expected);
    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
  }
}

}  // namespace
