# SPDX-License-Identifier: MIT
# Steps shared by the tests of the ways a project takes kel in. ctest runs each test as a
# `cmake -P` script with these variables set (Tests/CMakeLists.txt):
#   KEL_SOURCE_DIR, KEL_BUILD_DIR   this tree and its build
#   KEL_CONFIG                      the build's configuration
#   KEL_WORK_DIR                    the test's own scratch directory, made anew
#   KEL_PREFIX                      the build installed and moved (the fixture's prefix)
#   KEL_GENERATOR, KEL_CXX_COMPILER, KEL_CXX_STANDARD   how the build was configured
#   KEL_VERSION                     the project's version
#   KEL_GDB, KEL_PKG_CONFIG, KEL_GIT, KEL_DPKG_DEB, KEL_CPACK, KEL_OBJCOPY, KEL_NM   the tools
# Any failing step fails the test with the step's output.
cmake_minimum_required(VERSION 3.25)

set(kel_consumer_source "${KEL_SOURCE_DIR}/Tests/find-package")
set(kel_config_args)
if(KEL_CONFIG)
  set(kel_config_args --config "${KEL_CONFIG}")
endif()

# kel_run(<what> COMMAND <command...> [WORKING_DIRECTORY <dir>] [OUTPUT_VARIABLE <var>] [FAILS])
# Runs the command, its standard output and error merged. It must succeed, or with FAILS
# fail; otherwise the test fails and shows the output.
function(kel_run what)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FAILS" "WORKING_DIRECTORY;OUTPUT_VARIABLE" "COMMAND")
  set(directory)
  if(arg_WORKING_DIRECTORY)
    set(directory WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}")
  endif()
  execute_process(COMMAND ${arg_COMMAND} ${directory}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(arg_FAILS AND result EQUAL 0)
    message(FATAL_ERROR "${what} succeeded, and should have failed:\n${output}")
  elseif(NOT arg_FAILS AND NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  if(arg_OUTPUT_VARIABLE)
    set(${arg_OUTPUT_VARIABLE} "${output}" PARENT_SCOPE)
  endif()
endfunction()

# kel_configure(<source> <build> [FAILS] [OUTPUT_VARIABLE <var>] [ARGS <cmake args...>])
# Configures a project with the generator, compiler and C++ standard of the kel build, and
# without the user's package registry.
function(kel_configure source build)
  cmake_parse_arguments(PARSE_ARGV 2 arg "FAILS" "OUTPUT_VARIABLE" "ARGS")
  set(command "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G "${KEL_GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${KEL_CXX_COMPILER}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  if(KEL_CXX_STANDARD)
    list(APPEND command "-DCMAKE_CXX_STANDARD=${KEL_CXX_STANDARD}")
  endif()
  set(fails)
  if(arg_FAILS)
    set(fails FAILS)
  endif()
  kel_run("configuring ${source}" COMMAND ${command} ${arg_ARGS} OUTPUT_VARIABLE output ${fails})
  if(arg_OUTPUT_VARIABLE)
    set(${arg_OUTPUT_VARIABLE} "${output}" PARENT_SCOPE)
  endif()
endfunction()

function(kel_build build)
  kel_run("building ${build}" COMMAND "${CMAKE_COMMAND}" --build "${build}" ${kel_config_args}
    --parallel 2)
endfunction()

# Installs the build into <prefix>.staging and then moves it to <prefix>: nothing in the
# installed tree may depend on where the install put it.
function(kel_install_moved build prefix)
  file(REMOVE_RECURSE "${prefix}" "${prefix}.staging")
  kel_run("installing ${build}" COMMAND "${CMAKE_COMMAND}" --install "${build}"
    --prefix "${prefix}.staging" ${kel_config_args})
  file(RENAME "${prefix}.staging" "${prefix}")
endfunction()

# The path of program <name> built in <build>, for single- and multi-configuration builds.
function(kel_program out build name)
  # find_program does not search when the variable is set already, also by the caller.
  unset(program)
  find_program(program "${name}" PATHS "${build}" "${build}/${KEL_CONFIG}" NO_DEFAULT_PATH
    NO_CACHE REQUIRED)
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

# Configures, builds and runs the consumer project (Tests/find-package) in <build>: its
# program and the program that loads its shared library.
function(kel_check_consumer build)
  kel_configure("${kel_consumer_source}" "${build}" ARGS "-DKEL_EXPECTED_VERSION=${KEL_VERSION}"
    ${ARGN})
  kel_build("${build}")
  foreach(name IN ITEMS kel-consumer kel-plugin-host)
    kel_program(program "${build}" ${name})
    kel_run("running ${name}" COMMAND "${program}")
  endforeach()
endfunction()

# Fails the test unless <text> matches each regular expression given; <what> names the text.
function(kel_expect_matches what text)
  foreach(pattern IN LISTS ARGN)
    if(NOT text MATCHES "${pattern}")
      message(FATAL_ERROR "${what} does not match '${pattern}':\n${text}")
    endif()
  endforeach()
endfunction()

# <text> with the characters that mean something in a regular expression escaped.
function(kel_regex_escape out text)
  string(REGEX REPLACE "([][.*+?^$()|\\{}])" "\\\\\\1" escaped "${text}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# Starts the test's scratch directory afresh.
file(REMOVE_RECURSE "${KEL_WORK_DIR}")
file(MAKE_DIRECTORY "${KEL_WORK_DIR}")
