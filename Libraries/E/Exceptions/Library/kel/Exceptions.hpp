// SPDX-License-Identifier: MIT
/// @file
/// Exceptions that carry the whole path of a failure.
///
/// Every failure in the kel libraries is thrown as one of three kinds:
///
///     kel::IOException               a failure of the system or of a library underneath
///     kel::IllegalArgumentException  a bad argument, or a request that is refused
///     kel::IllegalStateException     an operation that the object's state does not allow
///
/// All three derive from the abstract kel::Exception, which derives from std::exception,
/// so one handler for `const kel::Exception&` catches every kind.
///
/// An exception carries a chain of records, oldest first. Each record holds a message, the
/// source file and line of the place that made it, and the class name of the kind that made
/// it. A throw site creates an exception with one record:
///
///     throw kel::IllegalArgumentException("Bad size!", __FILE__, __LINE__);
///
/// A handler that catches it can add its own record with pushBack() and rethrow, or build a
/// new exception on top of it; either way the chain keeps the first cause first. str() and
/// operator<< render the chain, two lines per record:
///
///     kel::IOException [File: KELVORN/lib/Reader, Line: 120]
///         Cannot read input
///
/// Source paths are shown from the repository's root directory ("KELVORN") on, where the
/// path holds it. what() gives only the kind's class name; the messages are in the chain.
///
/// Exceptions are values, used by one thread at a time; the library keeps no shared state.
/// They are copied with all their records, and moved without copying any: a move hands the
/// whole chain over and leaves the source with an empty one, so that `throw e;` of a local
/// costs no copy of its records. Copy assignment does not exist; move assignment replaces the
/// whole chain at once, so that no record is ever assigned to.
///
/// Creating an exception never throws an exception of its own: the constructors from a
/// message, an earlier exception or a list of records are noexcept, so running out of memory
/// while copying a message ends the process. Only the copy constructor can throw
/// (std::bad_alloc), and a move never does.
///
/// kel::Exception::unexpectedHandler() reports an exception that broke an operation's
/// exception contract before the process ends. An application installs it with
///
///     std::set_terminate(&kel::Exception::unexpectedHandler);
#pragma once

#include <exception>
#include <list>
#include <ostream>
#include <string>

#include "kel/Export.hpp"

/// Error reporting: kel::Exception, its three kinds and the text form of their chains.
namespace kel {

/// The base of every exception that kel throws: a chain of records, oldest first.
///
/// Abstract: every object is one of the kinds kel::IOException,
/// kel::IllegalArgumentException and kel::IllegalStateException. The exception owns its
/// records by value. Used by one thread at a time: a change while another thread reads the
/// same object is a data race; const members may run on several threads at once while no
/// thread changes the object.
class KEL_API Exception : public std::exception {
 public:
  /// One record of the chain: message, source file, line and the kind that made it.
  ///
  /// Message, file and line never change once the record exists; only the class name can
  /// be set, by the exception that holds the record.
  class KEL_API Data {
   public:
    /// Makes a record from all four values.
    /// @param p_msg the message given at the throw site
    /// @param p_file the source file path, as the compiler's `__FILE__` gives it
    /// @param p_line the source line, as the compiler's `__LINE__` gives it
    /// @param p_what the class name of the kind that makes the record
    Data(const std::string& p_msg, const std::string& p_file, int p_line,
         const std::string& p_what) noexcept;
    /// Makes a record whose class name is empty.
    /// @param p_msg the message given at the throw site
    /// @param p_file the source file path, as the compiler's `__FILE__` gives it
    /// @param p_line the source line, as the compiler's `__LINE__` gives it
    Data(const std::string& p_msg, const std::string& p_file, int p_line) noexcept;

    /// The message.
    /// @return the message given at the throw site, valid while the record lives
    const std::string& getMsg() const;
    /// The source file path.
    /// @return the path exactly as the throw site passed it, valid while the record lives
    const std::string& getFile() const;
    /// The source file path as the text form shows it.
    /// @return the path from the first "KELVORN" on (that text included), or the whole path
    ///         when it does not hold it; the search is case-sensitive
    std::string getRelativeFile() const noexcept;
    /// The source line.
    /// @return the line given at the throw site
    int getLine() const;
    /// The class name of the kind that made the record.
    /// @return for example "kel::IOException"; empty for a record that no kind named.
    ///         Valid while the record lives and its class name is not replaced.
    const std::string& getWhat() const;

   private:
    friend class Exception;
    void setWhat(const std::string& p_what) noexcept;

    // The four are read by the gdb extension (tools/gdb), by name.
    const std::string m_msg;
    const std::string m_file;
    const int m_line;
    std::string m_what;
  };

  /// Makes a chain of one record whose class name is empty; the kinds name it after
  /// themselves.
  /// @param p_msg the message
  /// @param p_file the source file path, as the compiler's `__FILE__` gives it
  /// @param p_line the source line, as the compiler's `__LINE__` gives it
  Exception(const std::string& p_msg, const std::string& p_file, int p_line) noexcept;
  /// Makes a chain of copies of all records of p_e, then one new record whose class name is
  /// empty.
  /// @param p_msg the message of the new record
  /// @param p_file the source file path of the new record
  /// @param p_line the source line of the new record
  /// @param p_e the earlier exception, not changed; its records keep their class names
  Exception(const std::string& p_msg, const std::string& p_file, int p_line,
            const Exception& p_e) noexcept;
  /// Makes a chain that is a copy of p_data, class names included. The only way to an
  /// empty chain. Not explicit: a list of records converts to an exception.
  /// @param p_data the records, oldest first
  Exception(const std::list<Data>& p_data) noexcept;
  /// Copies every record, in the same order.
  /// @param p_other the exception to copy, not changed
  /// @throws std::bad_alloc when memory runs out (inside a throw, that ends the process)
  Exception(const Exception& p_other) = default;
  /// Takes over the whole chain of p_other without copying a record.
  /// @param p_other left with an empty chain
  Exception(Exception&& p_other) noexcept;
  /// Not offered: records are never assigned to, and a copy can fail where an assignment
  /// should not.
  Exception& operator=(const Exception&) = delete;
  /// Replaces this chain with the whole chain of p_other, without copying or assigning a
  /// record; this object's kind, and so its what(), stays its own.
  /// @param p_other left with an empty chain; assigning an object to itself changes nothing
  /// @return this object
  Exception& operator=(Exception&& p_other) noexcept;
  /// Releases the chain. Pure, so that only the kinds are made; it has a body all the same.
  ~Exception() noexcept override = 0;

  /// The chain as text.
  ///
  /// For each record, oldest first, the line "<what> [File: <relative file>, Line: <line>]"
  /// and the line "    <message>", each ended by a line feed; the line number in plain
  /// decimal digits whatever the global locale. Nothing more: no header, no separator.
  /// @return the text; empty for an empty chain
  /// @throws std::bad_alloc when memory runs out; the text comes whole or not at all
  std::string str() const;
  /// The class name of the object's kind.
  /// @return for example "kel::IllegalStateException", a literal that lives as long as the
  ///         program; never the message
  const char* what() const noexcept override;

  /// The newest record.
  /// @return the last record of the chain, or on an empty chain a shared empty record
  ///         (empty strings, line 0). Valid while this object lives and is not the target
  ///         of a move assignment; a move hands the record to the new object.
  const Data& getData() const;
  /// The message of the newest record.
  /// @return getData().getMsg()
  const std::string& getMsg() const;
  /// The full source file path of the newest record.
  /// @return getData().getFile()
  const std::string& getFile() const;
  /// The source line of the newest record.
  /// @return getData().getLine()
  int getLine() const;
  /// The class name of the newest record.
  /// @return getData().getWhat()
  const std::string& getWhat() const;

  /// Appends a record named after this object's kind (its what()) at the end of the chain.
  /// Earlier records, and references to them, stay as they are.
  /// @param p_msg the message
  /// @param p_file the source file path, as the compiler's `__FILE__` gives it
  /// @param p_line the source line, as the compiler's `__LINE__` gives it
  void pushBack(const std::string& p_msg, const std::string& p_file, int p_line) noexcept;
  /// The whole chain.
  /// @return the records, oldest first; valid while this object lives and is not the target
  ///         of a move assignment
  const std::list<Data>& getList() const;

  /// A terminate handler that reports the exception being handled.
  ///
  /// Called while an exception is being handled, it writes a line end,
  /// "kel::Exception::unexpectedHandler()" and a line end to standard output, then the
  /// exception: its text form for a kel::Exception, what() and a line end for another
  /// std::exception, "Unknown exception!" and a line end for anything else. Output is
  /// flushed. Then it rethrows the exception, which ends the process. Called with no
  /// exception being handled, it writes its first line and aborts. Its lines can interleave
  /// with what other threads write.
  /// @throws any the exception being handled, of whatever type: the same object, rethrown
  [[noreturn]] static void unexpectedHandler();
  /// The system's text for the calling thread's errno, as strerror() gives it. Thread-safe:
  /// no buffer is shared between threads.
  /// @return the text alone: no number, no prefix, no line end
  static std::string getLastError() noexcept;

 protected:
  /// Replaces the class name of the newest record; does nothing on an empty chain.
  /// @param p_what the new class name
  void setWhat(const std::string& p_what);

 private:
  // Read by the gdb extension (tools/gdb).
  std::list<Data> m_list;
};

/// Writes the text form of an exception.
/// @param p_s the stream
/// @param p_e the exception
/// @return p_s, after p_e.str() and nothing else
/// @throws std::bad_alloc when memory runs out, and what p_s throws on a failure where its
///         exception mask says so
KEL_API std::ostream& operator<<(std::ostream& p_s, const Exception& p_e);

/// Declares one kind of kel::Exception; the three kinds differ only in their name and the
/// what() text that names them.
/// @param Kind the class name, without the namespace
#define KEL_DECLARE_EXCEPTION_KIND(Kind)                                                          \
  class KEL_API Kind : public Exception {                                                         \
   public:                                                                                        \
    /** Makes a chain of one record, named after this kind.                                       \
        @param p_msg the message                                                                  \
        @param p_file the source file path, as the compiler's `__FILE__` gives it                 \
        @param p_line the source line, as the compiler's `__LINE__` gives it */                   \
    Kind(const std::string& p_msg, const std::string& p_file, int p_line) noexcept;               \
    /** Makes a chain of copies of the records of p_e, then one new record named after this kind. \
        @param p_msg the message of the new record                                                \
        @param p_file the source file path of the new record                                      \
        @param p_line the source line of the new record                                           \
        @param p_e the earlier exception, not changed; its records keep their class names */      \
    Kind(const std::string& p_msg, const std::string& p_file, int p_line,                         \
         const Exception& p_e) noexcept;                                                          \
    /** Makes a chain that is a copy of p_data, class names included. Not explicit.               \
        @param p_data the records, oldest first */                                                \
    Kind(const std::list<Data>& p_data) noexcept;                                                 \
    /** Copies every record, in the same order.                                                   \
        @param p_other the exception to copy, not changed                                         \
        @throws std::bad_alloc when memory runs out (inside a throw, that ends the process) */    \
    Kind(const Kind& p_other) = default;                                                          \
    /** Takes over the whole chain of p_other without copying a record.                           \
        @param p_other left with an empty chain */                                                \
    Kind(Kind&& p_other) noexcept = default;                                                      \
    /** Not offered, as for kel::Exception. */                                                    \
    Kind& operator=(const Kind&) = delete;                                                        \
    /** Replaces this chain with the whole chain of p_other, without copying a record.            \
        @param p_other left with an empty chain                                                   \
        @return this object */                                                                    \
    Kind& operator=(Kind&& p_other) noexcept = default;                                           \
    /** Releases the chain. */                                                                    \
    ~Kind() noexcept override;                                                                    \
    /** The class name of this kind.                                                              \
        @return "kel::" and the class name, e.g. "kel::IOException" */                            \
    const char* what() const noexcept override;                                                   \
  };

/// A failure of the system or of a library underneath, e.g. a thread that cannot be started.
KEL_DECLARE_EXCEPTION_KIND(IOException)
/// A bad argument, or a request that is refused, e.g. a thread that a pool does not take.
KEL_DECLARE_EXCEPTION_KIND(IllegalArgumentException)
/// An operation that the object's state does not allow, e.g. starting a thread twice.
KEL_DECLARE_EXCEPTION_KIND(IllegalStateException)

#undef KEL_DECLARE_EXCEPTION_KIND

}  // namespace kel
