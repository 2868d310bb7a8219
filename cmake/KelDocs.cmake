# SPDX-License-Identifier: MIT
# The API reference (target docs, make docs): doxygen over the public headers of both
# libraries, the generated ones included (their file sets), from their /// comments, with
# docs/mainpage.md as its first page; HTML in <build>/docs/html. doxygen's warnings go to
# <build>/docs/warnings.log, and after the run this file, run as a script, shows them with their
# number. With KEL_DOCS_STRICT=ON any warning fails the target: an undocumented public member,
# parameter or return value, a link that leads nowhere, or a comment doxygen cannot read.
if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DKEL_DOCS_DIR=<dir> -DKEL_DOCS_STRICT=<bool> -P cmake/KelDocs.cmake
  file(STRINGS "${KEL_DOCS_DIR}/warnings.log" warnings REGEX ": (warning|error): ")
  file(READ "${KEL_DOCS_DIR}/warnings.log" log)
  if(log)
    message("${log}")
  endif()
  list(LENGTH warnings count)
  # A member inherited by several classes is named once per class.
  list(REMOVE_DUPLICATES warnings)
  list(LENGTH warnings distinct)
  message("API reference: ${KEL_DOCS_DIR}/html/index.html; ${count} doxygen warning(s), ${distinct} distinct")
  if(KEL_DOCS_STRICT AND count GREATER 0)
    message(FATAL_ERROR "KEL_DOCS_STRICT: every doxygen warning fails the API reference")
  endif()
  return()
endif()

option(KEL_DOCS_STRICT "Fail the docs target on any doxygen warning" OFF)
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen was not found: no docs target (Debian: apt-get install doxygen)")
  return()
endif()

set(kel_docs_headers)
set(kel_docs_header_dirs)
foreach(kel_target IN ITEMS kel_exceptions kel_threadpool)
  get_target_property(kel_files ${kel_target} HEADER_SET)
  get_target_property(kel_dirs ${kel_target} HEADER_DIRS)
  get_target_property(kel_target_dir ${kel_target} SOURCE_DIR)
  list(TRANSFORM kel_files PREPEND "${kel_target_dir}/" REGEX "^[^/]")
  list(TRANSFORM kel_dirs PREPEND "${kel_target_dir}/" REGEX "^[^/]")
  list(APPEND kel_docs_headers ${kel_files})
  list(APPEND kel_docs_header_dirs ${kel_dirs})
endforeach()

# The pages' titles read "kel: <page>"; the start page is "kel: The API reference".
set(DOXYGEN_PROJECT_NAME kel)
set(DOXYGEN_PROJECT_BRIEF "${PROJECT_DESCRIPTION}")
set(DOXYGEN_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/docs")
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE "${PROJECT_SOURCE_DIR}/docs/mainpage.md")
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_STRIP_FROM_PATH ${kel_docs_header_dirs} "${PROJECT_SOURCE_DIR}/docs")
set(DOXYGEN_STRIP_FROM_INC_PATH ${kel_docs_header_dirs})
set(DOXYGEN_INCLUDE_PATH ${kel_docs_header_dirs})
# Only what a user of the headers may touch: no private members, no anonymous namespaces.
set(DOXYGEN_EXTRACT_ALL NO)
set(DOXYGEN_EXTRACT_PRIVATE NO)
set(DOXYGEN_EXTRACT_STATIC YES)
set(DOXYGEN_EXTRACT_ANON_NSPACES NO)
set(DOXYGEN_HIDE_UNDOC_MEMBERS NO)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_BUILTIN_STL_SUPPORT YES)
# The export macro expands to nothing for the reader; the exception kinds are declared by a
# macro, which is expanded so that each kind appears as the class it is.
set(DOXYGEN_ENABLE_PREPROCESSING YES)
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_EXPAND_ONLY_PREDEF NO)
set(DOXYGEN_SEARCH_INCLUDES YES)
set(DOXYGEN_PREDEFINED KEL_API= KEL_NO_EXPORT=)
# Every public member, parameter and return value documented, or a warning says which.
set(DOXYGEN_QUIET YES)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_IF_DOC_ERROR YES)
set(DOXYGEN_WARN_IF_INCOMPLETE_DOC YES)
set(DOXYGEN_WARN_NO_PARAMDOC YES)
set(DOXYGEN_WARN_LOGFILE "${PROJECT_BINARY_DIR}/docs/warnings.log")
set(DOXYGEN_GENERATE_TREEVIEW YES)
set(DOXYGEN_HAVE_DOT NO)
doxygen_add_docs(docs ${kel_docs_headers} "${PROJECT_SOURCE_DIR}/docs/mainpage.md"
  COMMENT "The API reference, from the public headers")
add_custom_command(TARGET docs POST_BUILD
  COMMAND "${CMAKE_COMMAND}" "-DKEL_DOCS_DIR=${PROJECT_BINARY_DIR}/docs"
    "-DKEL_DOCS_STRICT=${KEL_DOCS_STRICT}" -P "${CMAKE_CURRENT_LIST_FILE}"
  VERBATIM)
