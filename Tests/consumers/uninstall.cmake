# SPDX-License-Identifier: MIT
# make uninstall: the build installed into a fresh prefix, then uninstalled through the
# Makefile's target, which reads the build's install manifest. Every file and link the install
# put there is gone and named in the output, and so are kel's own directories; a file of the
# user's in one of them is left alone, with its directory. A second run finds everything gone
# and succeeds.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

find_program(make_program NAMES make gmake REQUIRED NO_CACHE)
set(prefix "${KEL_WORK_DIR}/prefix")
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
file(GLOB_RECURSE directories LIST_DIRECTORIES true RELATIVE "${prefix}" "${prefix}/*")
foreach(dir IN LISTS directories)
  if(IS_DIRECTORY "${prefix}/${dir}" AND "/${dir}" MATCHES "/kel[^/]*(/|$)"
      AND NOT dir STREQUAL "include/kel")
    message(FATAL_ERROR "make uninstall left kel's directory ${dir}")
  endif()
endforeach()

file(REMOVE "${user_file}")
kel_uninstall(output)
kel_expect_matches("the output of a second make uninstall" "${output}" "already gone: "
  "removed 0 files")
file(GLOB_RECURSE left LIST_DIRECTORIES false "${prefix}/*")
if(left)
  message(FATAL_ERROR "after the second make uninstall the prefix holds:\n${left}")
endif()
