// SPDX-License-Identifier: MIT
#include "kel/Exceptions.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string_view>
#include <utility>

namespace kel {

namespace {

// The repository's root directory; source paths are shown from here on.
const char* const repository = "KELVORN";

// Put before each record's message in the text form.
constexpr std::string_view indentation = "    ";

// What the newest-record accessors give on an empty chain.
const Exception::Data& emptyData() noexcept {
  static const Exception::Data empty("", "", 0);
  return empty;
}

// Where the part of p_file that the text form shows begins: at the first occurrence of the
// repository's name, or at the start.
std::string::size_type relativeFileStart(const std::string& p_file) noexcept {
  const std::string::size_type repositoryPosition = p_file.find(repository);
  return repositoryPosition == std::string::npos ? 0 : repositoryPosition;
}

// Calls p_put with each piece of p_record's two lines of the text form, in order. The line
// number is written as plain decimal digits, whatever the global locale says.
template <typename Put>
void putRecord(const Exception::Data& p_record, Put&& p_put) {
  char line[std::numeric_limits<int>::digits10 + 2];
  const char* const lineEnd = std::to_chars(line, line + sizeof line, p_record.getLine()).ptr;
  const std::string_view file = p_record.getFile();
  p_put(std::string_view(p_record.getWhat()));
  p_put(" [File: ");
  p_put(file.substr(relativeFileStart(p_record.getFile())));
  p_put(", Line: ");
  p_put(std::string_view(line, static_cast<std::string_view::size_type>(lineEnd - line)));
  p_put("]\n");
  p_put(indentation);
  p_put(std::string_view(p_record.getMsg()));
  p_put("\n");
}

// strerror_r comes in two forms: the GNU one returns the text, which may or may not be in
// the buffer; the POSIX one fills the buffer and returns 0 on success.
[[maybe_unused]] std::string errorText(const char* p_result, const char*) { return p_result; }
[[maybe_unused]] std::string errorText(int p_result, const char* p_buffer) {
  return p_result == 0 ? std::string(p_buffer) : std::string();
}

}  // namespace

Exception::Data::Data(const std::string& p_msg, const std::string& p_file, const int p_line,
                      const std::string& p_what) noexcept
    : m_msg(p_msg), m_file(p_file), m_line(p_line), m_what(p_what) {}

Exception::Data::Data(const std::string& p_msg, const std::string& p_file,
                      const int p_line) noexcept
    : m_msg(p_msg), m_file(p_file), m_line(p_line) {}

const std::string& Exception::Data::getMsg() const { return m_msg; }

const std::string& Exception::Data::getFile() const { return m_file; }

std::string Exception::Data::getRelativeFile() const noexcept {
  return m_file.substr(relativeFileStart(m_file));
}

int Exception::Data::getLine() const { return m_line; }

const std::string& Exception::Data::getWhat() const { return m_what; }

void Exception::Data::setWhat(const std::string& p_what) noexcept { m_what = p_what; }

Exception::Exception(const std::string& p_msg, const std::string& p_file,
                     const int p_line) noexcept {
  m_list.emplace_back(p_msg, p_file, p_line);
}

Exception::Exception(const std::string& p_msg, const std::string& p_file, const int p_line,
                     const Exception& p_e) noexcept
    : m_list(p_e.m_list) {
  m_list.emplace_back(p_msg, p_file, p_line);
}

Exception::Exception(const std::list<Data>& p_data) noexcept : m_list(p_data) {}

// The list is handed over as a whole, nodes and all: no record is copied or assigned. The
// standard leaves a moved-from list unspecified, so the source is emptied explicitly; the
// newest-record accessors are made for an empty chain.
Exception::Exception(Exception&& p_other) noexcept
    : std::exception(p_other), m_list(std::move(p_other.m_list)) {
  p_other.m_list.clear();
}

Exception& Exception::operator=(Exception&& p_other) noexcept {
  if (this != &p_other) {
    std::exception::operator=(p_other);
    m_list.swap(p_other.m_list);
    p_other.m_list.clear();
  }
  return *this;
}

Exception::~Exception() noexcept = default;

std::string Exception::str() const {
  // One allocation of the exact size: when memory runs out it throws std::bad_alloc, where a
  // growing stream would swallow the failure and hand back a text cut short.
  std::string::size_type size = 0;
  for (const Data& it : m_list) {
    putRecord(it, [&size](const std::string_view p_piece) { size += p_piece.size(); });
  }
  std::string text;
  text.reserve(size);
  for (const Data& it : m_list) {
    putRecord(it, [&text](const std::string_view p_piece) { text.append(p_piece); });
  }
  return text;
}

const char* Exception::what() const noexcept { return "kel::Exception"; }

const Exception::Data& Exception::getData() const {
  return m_list.empty() ? emptyData() : m_list.back();
}

const std::string& Exception::getMsg() const { return getData().getMsg(); }

const std::string& Exception::getFile() const { return getData().getFile(); }

int Exception::getLine() const { return getData().getLine(); }

const std::string& Exception::getWhat() const { return getData().getWhat(); }

void Exception::pushBack(const std::string& p_msg, const std::string& p_file,
                         const int p_line) noexcept {
  m_list.emplace_back(p_msg, p_file, p_line, what());
}

const std::list<Exception::Data>& Exception::getList() const { return m_list; }

void Exception::unexpectedHandler() {
  // Without an exception being handled there is nothing to report and nothing to rethrow;
  // a rethrow would enter std::terminate, and with it this handler, again.
  const bool handling = static_cast<bool>(std::current_exception());
  try {
    std::cout << std::endl << "kel::Exception::unexpectedHandler()" << std::endl;
    if (!handling) {
      std::abort();
    }
    throw;
  } catch (const Exception& e) {
    std::cout << e << std::flush;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  } catch (...) {
    std::cout << "Unknown exception!" << std::endl;
  }
  throw;
}

std::string Exception::getLastError() noexcept {
  const int error = errno;
  char buffer[256] = {};
  std::string result = errorText(strerror_r(error, buffer, sizeof buffer), buffer);
  return result;
}

void Exception::setWhat(const std::string& p_what) {
  if (!m_list.empty()) {
    m_list.back().setWhat(p_what);
  }
}

std::ostream& operator<<(std::ostream& p_s, const Exception& p_e) { return p_s << p_e.str(); }

#define KEL_DEFINE_EXCEPTION_KIND(Kind)                                                      \
  Kind::Kind(const std::string& p_msg, const std::string& p_file, const int p_line) noexcept \
      : Exception(p_msg, p_file, p_line) {                                                   \
    setWhat(Kind::what());                                                                   \
  }                                                                                          \
  Kind::Kind(const std::string& p_msg, const std::string& p_file, const int p_line,          \
             const Exception& p_e) noexcept                                                  \
      : Exception(p_msg, p_file, p_line, p_e) {                                              \
    setWhat(Kind::what());                                                                   \
  }                                                                                          \
  Kind::Kind(const std::list<Data>& p_data) noexcept : Exception(p_data) {}                  \
  Kind::~Kind() noexcept = default;                                                          \
  const char* Kind::what() const noexcept { return "kel::" #Kind; }

KEL_DEFINE_EXCEPTION_KIND(IOException)
KEL_DEFINE_EXCEPTION_KIND(IllegalArgumentException)
KEL_DEFINE_EXCEPTION_KIND(IllegalStateException)

#undef KEL_DEFINE_EXCEPTION_KIND

}  // namespace kel
