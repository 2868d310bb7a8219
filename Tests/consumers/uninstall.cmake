# SPDX-License-Identifier: MIT
# make uninstall: the build installed into a fresh prefix, then uninstalled through the
# Makefile's target, which reads the build's install manifest. Every file and link the install
# put there is gone and named in the output, and so is every directory the install created; a
# file of the user's in one of them is left alone, with its directory and those above it. A
# second run finds every file gone, succeeds, and removes the directories that the user's file
# kept, the prefix last. Installed into a prefix that already has bin/ and share/, the
# uninstall leaves exactly those two.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

find_program(make_program NAMES make gmake REQUIRED NO_CACHE)
# A space in the prefix: every path of the manifest and of the report has one.
set(prefix "${KEL_WORK_DIR}/fresh prefix")
kel_regex_escape(escaped_prefix "${prefix}")
kel_run("installing ${KEL_BUILD_DIR}" COMMAND "${CMAKE_COMMAND}" --install "${KEL_BUILD_DIR}"
  --prefix "${prefix}" ${kel_config_args})
file(STRINGS "${KEL_BUILD_DIR}/install_manifest.txt" manifest)
list(LENGTH manifest count)
if(count LESS 10)
  message(FATAL_ERROR "the install manifest lists ${count} files:\n${manifest}")
endif()
foreach(entry IN LISTS manifest)
  string(FIND "${entry}" "${prefix}/" at)
  if(NOT at EQUAL 0 OR NOT EXISTS "${entry}")
    message(FATAL_ERROR "the manifest names ${entry}, which the install to ${prefix} did not make")
  endif()
endforeach()
set(user_file "${prefix}/include/kel/notes.txt")
file(WRITE "${user_file}" "not kel's\n")

function(kel_uninstall out)
  kel_run("make uninstall" COMMAND "${make_program}" -s -C "${KEL_SOURCE_DIR}" uninstall
    "BUILD_DIR=${KEL_BUILD_DIR}" OUTPUT_VARIABLE output)
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

kel_uninstall(output)
foreach(entry IN LISTS manifest)
  kel_regex_escape(escaped "${entry}")
  kel_expect_matches("the output of make uninstall" "${output}" "(^|\n)removed ${escaped}\n")
endforeach()
file(GLOB_RECURSE left LIST_DIRECTORIES false "${prefix}/*")
if(NOT left STREQUAL user_file)
  message(FATAL_ERROR "after make uninstall the prefix holds, besides ${user_file}:\n${left}")
endif()
# What is left under <prefix>, directories included, relative to it and sorted.
function(kel_left out prefix)
  file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${prefix}" "${prefix}/*")
  list(SORT left)
  set(${out} "${left}" PARENT_SCOPE)
endfunction()

kel_left(left "${prefix}")
if(NOT left STREQUAL "include;include/kel;include/kel/notes.txt")
  message(FATAL_ERROR "after make uninstall the prefix holds more than the user's file and "
    "the directories above it:\n${left}")
endif()
kel_expect_matches("the output of make uninstall" "${output}"
  "\nremoved directory ${escaped_prefix}/include/kel/thread\n"
  "\nremoved directory ${escaped_prefix}/share/kel/gdb\n"
  "\nremoved directory ${escaped_prefix}/share/kel/gdb/kel_reader\n"
  "\nremoved directory ${escaped_prefix}/share/kel/lldb/kel_reader\n"
  "\nremoved directory ${escaped_prefix}/share/kel/lldb\n")

file(REMOVE "${user_file}")
kel_uninstall(output)
kel_expect_matches("the output of a second make uninstall" "${output}" "already gone: "
  "removed 0 files" "\nremoved directory ${escaped_prefix}/include/kel\n"
  "\nremoved directory ${escaped_prefix}\n")
if(EXISTS "${prefix}")
  kel_left(left "${prefix}")
  message(FATAL_ERROR "after the second make uninstall the prefix is still there:\n${left}")
endif()

# A prefix that the install did not create, with directories of its own before it.
set(prefix "${KEL_WORK_DIR}/used prefix")
file(MAKE_DIRECTORY "${prefix}/bin" "${prefix}/share")
kel_run("installing ${KEL_BUILD_DIR} into ${prefix}" COMMAND "${CMAKE_COMMAND}" --install
  "${KEL_BUILD_DIR}" --prefix "${prefix}" ${kel_config_args})
if(NOT EXISTS "${prefix}/bin/kel-demo" OR NOT EXISTS "${prefix}/share/kel/gdb/kel_gdb.py")
  message(FATAL_ERROR "the install put nothing into the existing bin/ and share/ of ${prefix}")
endif()
kel_uninstall(output)
kel_left(left "${prefix}")
if(NOT left STREQUAL "bin;share")
  message(FATAL_ERROR "make uninstall should leave bin/ and share/ of ${prefix}, "
    "which were there before, and nothing else; it left:\n${left}")
endif()
