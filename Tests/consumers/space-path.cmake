# SPDX-License-Identifier: MIT
# The tooling from a clone whose path has a space, each part as far as it goes cheaply: the
# valgrind and abi presets configure and compile a library there (their force-included header
# and their debug prefix map are paths of the clone); a plain build of the libraries writes
# the release archive (make dist) with its hash, installs into a prefix, where the README's
# pkg-config command, run as printed, builds a program that runs, and is uninstalled by make
# uninstall, which leaves nothing behind.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

execute_process(COMMAND "${KEL_GIT}" -C "${KEL_SOURCE_DIR}" rev-parse --verify HEAD
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message("kel-skip: ${KEL_SOURCE_DIR} is not a git checkout with a commit")
  return()
endif()
set(clone "${KEL_WORK_DIR}/with space/kel")
kel_run("git clone" COMMAND "${KEL_GIT}" clone --quiet "${KEL_SOURCE_DIR}" "${clone}")
find_program(make_program NAMES make gmake REQUIRED NO_CACHE)

# The presets' builds, one library each; abidw is not needed for building.
foreach(preset IN ITEMS valgrind abi)
  kel_run("cmake --preset ${preset}" COMMAND "${CMAKE_COMMAND}" --preset ${preset}
    "-DCMAKE_CXX_COMPILER=${KEL_CXX_COMPILER}" -DKEL_ABIDW=/bin/true -DKEL_ABIDIFF=/bin/true
    WORKING_DIRECTORY "${clone}")
  kel_run("building kel_exceptions (${preset})" COMMAND "${CMAKE_COMMAND}" --build
    --preset ${preset} --target kel_exceptions WORKING_DIRECTORY "${clone}")
endforeach()

set(build "${clone}/build")
kel_configure("${clone}" "${build}" ARGS -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_APP=OFF)
kel_run("make dist" COMMAND "${make_program}" -s -C "${clone}" dist "BUILD_DIR=${build}"
  OUTPUT_VARIABLE output)
kel_expect_matches("the output of make dist" "${output}" "\n[0-9a-f]+  kel-${KEL_VERSION}\\.tar\\.gz\n")
set(prefix "${KEL_WORK_DIR}/with space/prefix")
kel_run("make install" COMMAND "${make_program}" -s -C "${clone}" install "BUILD_DIR=${build}"
  "PREFIX=${prefix}" "JOBS=2")
if(NOT EXISTS "${prefix}/include/kel/thread/BoostThreadPool.hpp")
  message(FATAL_ERROR "make install put no headers into ${prefix}")
endif()

# The README's pkg-config command, as printed, with its variable prefix set to this prefix:
# pkg-config writes the space of every path as "\ ", which the command must undo.
file(READ "${KEL_SOURCE_DIR}/README.md" readme)
string(REGEX MATCH "\n(PKG_CONFIG_PATH=[^\n]*pkg-config --cflags --libs kel-threadpool[^\n]*)\n"
  found "${readme}")
if(NOT found)
  message(FATAL_ERROR "README.md shows no pkg-config command for kel-threadpool")
endif()
set(command "${CMAKE_MATCH_1}")
set(user "${KEL_WORK_DIR}/with space/pkg-config user")
file(READ "${KEL_SOURCE_DIR}/Tests/components/main.cpp" program)
file(WRITE "${user}/main.cpp" "#define KEL_WITH_THREADPOOL\n${program}")
set(ENV{prefix} "${prefix}")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_LIBDIR})
kel_run("the README's pkg-config command: ${command}" COMMAND sh -c "${command}"
  WORKING_DIRECTORY "${user}")
unset(ENV{prefix})
kel_run("running what the README's pkg-config command built" COMMAND "${user}/a.out")

kel_run("make uninstall" COMMAND "${make_program}" -s -C "${clone}" uninstall "BUILD_DIR=${build}")
if(EXISTS "${prefix}")
  file(GLOB_RECURSE left LIST_DIRECTORIES true "${prefix}/*")
  message(FATAL_ERROR "make uninstall left ${prefix}, which the install created:\n${left}")
endif()
