// SPDX-License-Identifier: MIT
// kel/Exceptions.hpp - exceptions that carry the whole path of a failure.
//
// Every failure in the kel libraries is thrown as one of three kinds:
//
//   kel::IOException               a failure of the system or of a library underneath
//   kel::IllegalArgumentException  a bad argument, or a request that is refused
//   kel::IllegalStateException     an operation that the object's state does not allow
//
// All three derive from the abstract kel::Exception, which derives from std::exception,
// so one handler for `const kel::Exception&` catches every kind.
//
// An exception carries a chain of records, oldest first. Each record holds a message, the
// source file and line of the place that made it, and the class name of the kind that made
// it. A throw site creates an exception with one record:
//
//   throw kel::IllegalArgumentException("Bad size!", __FILE__, __LINE__);
//
// A handler that catches it can add its own record with pushBack() and rethrow, or build a
// new exception on top of it; either way the chain keeps the first cause first. str() and
// operator<< render the chain, two lines per record:
//
//   kel::IOException [File: KELVORN/lib/Reader, Line: 120]
//       Cannot read input
//
// Source paths are shown from the repository's root directory ("KELVORN") on, where the
// path holds it. what() gives only the kind's class name; the messages are in the chain.
//
// Exceptions are values: copyable, never assigned, used by one thread at a time. The
// library keeps no shared state.
//
// Creating an exception never throws an exception of its own: the constructors are
// noexcept, so running out of memory while copying a message ends the process.
//
// kel::Exception::unexpectedHandler() reports an exception that broke an operation's
// exception contract before the process ends. An application installs it with
//
//   std::set_terminate(&kel::Exception::unexpectedHandler);
#pragma once

#include <exception>
#include <list>
#include <ostream>
#include <string>

#include "kel/Export.hpp"

namespace kel {

class KEL_API Exception : public std::exception {
 public:
  // One record of the chain. Message, file and line never change once the record exists.
  class KEL_API Data {
   public:
    Data(const std::string& p_msg, const std::string& p_file, int p_line,
         const std::string& p_what) noexcept;
    // A record whose class name is empty.
    Data(const std::string& p_msg, const std::string& p_file, int p_line) noexcept;

    const std::string& getMsg() const;
    // The path exactly as the throw site passed it.
    const std::string& getFile() const;
    // The path from the first "KELVORN" on (that text included), or the whole path when it
    // does not hold it.
    std::string getRelativeFile() const noexcept;
    int getLine() const;
    // The class name of the kind that made the record, e.g. "kel::IOException".
    const std::string& getWhat() const;

   private:
    friend class Exception;
    void setWhat(const std::string& p_what) noexcept;

    const std::string m_msg;
    const std::string m_file;
    const int m_line;
    std::string m_what;
  };

  // A chain of one record whose class name is empty; the kinds name it after themselves.
  Exception(const std::string& p_msg, const std::string& p_file, int p_line) noexcept;
  // Copies of all records of p_e, then one new record whose class name is empty.
  Exception(const std::string& p_msg, const std::string& p_file, int p_line,
            const Exception& p_e) noexcept;
  // A copy of p_data, class names included. This is the only way to an empty chain.
  explicit Exception(const std::list<Data>& p_data) noexcept;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = delete;
  ~Exception() noexcept override = 0;

  // The chain as text: for each record, oldest first, the line
  // "<what> [File: <relative file>, Line: <line>]" and the line "    <message>".
  // An empty chain gives an empty string.
  std::string str() const;
  // The class name of the kind, e.g. "kel::IllegalStateException"; never the message.
  const char* what() const noexcept override;

  // The newest record and its fields. On an empty chain these give an empty record
  // (empty strings, line 0).
  const Data& getData() const;
  const std::string& getMsg() const;
  const std::string& getFile() const;
  int getLine() const;
  const std::string& getWhat() const;

  // Appends a record named after this object's kind (its what()).
  void pushBack(const std::string& p_msg, const std::string& p_file, int p_line) noexcept;
  // The whole chain, oldest first.
  const std::list<Data>& getList() const;

  // A terminate handler. Called while an exception is being handled, it writes a line end,
  // "kel::Exception::unexpectedHandler()" and a line end to standard output, then the
  // exception: its text form for a kel::Exception, what() and a line end for another
  // std::exception, "Unknown exception!" and a line end for anything else. Output is flushed.
  // Then it rethrows the exception, which ends the process. Called with no exception being
  // handled, it writes its first line and aborts.
  [[noreturn]] static void unexpectedHandler();
  // The system's text for the calling thread's errno, as strerror() gives it. Thread-safe.
  static std::string getLastError() noexcept;

 protected:
  // Replaces the class name of the newest record; does nothing on an empty chain.
  void setWhat(const std::string& p_what);

 private:
  std::list<Data> m_list;
};

// Writes p_e.str() to p_s.
KEL_API std::ostream& operator<<(std::ostream& p_s, const Exception& p_e);

// The three kinds differ only in their name and what() text.
#define KEL_DECLARE_EXCEPTION_KIND(Kind)                                            \
  class KEL_API Kind : public Exception {                                           \
   public:                                                                          \
    /* One record, named after this kind. */                                        \
    Kind(const std::string& p_msg, const std::string& p_file, int p_line) noexcept; \
    /* The records of p_e, then one new record named after this kind. */            \
    Kind(const std::string& p_msg, const std::string& p_file, int p_line,           \
         const Exception& p_e) noexcept;                                            \
    /* A copy of p_data, class names included. */                                   \
    explicit Kind(const std::list<Data>& p_data) noexcept;                          \
    ~Kind() noexcept override;                                                      \
    const char* what() const noexcept override;                                     \
  };

KEL_DECLARE_EXCEPTION_KIND(IOException)
KEL_DECLARE_EXCEPTION_KIND(IllegalArgumentException)
KEL_DECLARE_EXCEPTION_KIND(IllegalStateException)

#undef KEL_DECLARE_EXCEPTION_KIND

}  // namespace kel
