# SPDX-License-Identifier: MIT
# A program built against kel 1.4's public headers runs unchanged with this tree's libraries.
# The headers come from git, at the commit of the 1.4.0 release (kel_release_1_4); the
# generated kel/Export.hpp and kel/Version.hpp, and the shared libraries the program is linked
# to and runs with, come from the build: from this build when it is a shared one, else from a
# shared build of the libraries alone, made here from the same sources. The program
# (Tests/compat-1-4) prints what its jobs and thread objects did, and which kel libraries it
# loaded; both are checked. Without git, or in a tree that is not a git checkout holding that
# commit (a release archive, a shallow clone), the test is skipped.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

set(kel_release_1_4 ba93c69)

if(NOT KEL_GIT)
  message("kel-skip: git was not found; 1.4's headers come from git")
  return()
endif()
execute_process(COMMAND "${KEL_GIT}" -C "${KEL_SOURCE_DIR}" cat-file -e "${kel_release_1_4}^{commit}"
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message("kel-skip: ${KEL_SOURCE_DIR} is not a git checkout holding commit ${kel_release_1_4}, "
    "the 1.4.0 release")
  return()
endif()

# 1.4's public headers, as they were.
set(old "${KEL_WORK_DIR}/kel-1.4")
set(old_libraries Libraries/E/Exceptions/Library Libraries/T/ThreadPool/Library)
set(old_paths)
foreach(directory IN LISTS old_libraries)
  list(APPEND old_paths "${directory}/kel")
endforeach()
file(MAKE_DIRECTORY "${old}")
kel_run("git archive of 1.4's headers" COMMAND "${KEL_GIT}" -C "${KEL_SOURCE_DIR}" archive
  --format=tar "--output=${KEL_WORK_DIR}/kel-1.4.tar" "${kel_release_1_4}" -- ${old_paths})
kel_run("unpacking 1.4's headers" COMMAND "${CMAKE_COMMAND}" -E tar xf "${KEL_WORK_DIR}/kel-1.4.tar"
  WORKING_DIRECTORY "${old}")
set(old_headers)
foreach(directory IN LISTS old_libraries)
  list(APPEND old_headers "${old}/${directory}")
endforeach()
foreach(header IN ITEMS kel/Exceptions.hpp kel/thread/BoostThreadPool.hpp kel/thread/detail/Task.hpp)
  if(NOT EXISTS "${old}/Libraries/E/Exceptions/Library/${header}"
      AND NOT EXISTS "${old}/Libraries/T/ThreadPool/Library/${header}")
    message(FATAL_ERROR "1.4's ${header} is not in commit ${kel_release_1_4}")
  endif()
endforeach()

# The shared libraries: this build's, or a shared build of the libraries alone.
set(libraries_build "${KEL_BUILD_DIR}")
file(GLOB_RECURSE threadpool "${libraries_build}/Libraries/T/ThreadPool/Library/libkel_threadpool*.so")
if(NOT threadpool)
  set(libraries_build "${KEL_WORK_DIR}/shared")
  kel_configure("${KEL_SOURCE_DIR}" "${libraries_build}" ARGS -DBUILD_SHARED_LIBS=ON
    -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_APP=OFF -DKEL_INSTALL=OFF "-DCMAKE_BUILD_TYPE=${KEL_CONFIG}")
  kel_run("building the shared libraries" COMMAND "${CMAKE_COMMAND}" --build "${libraries_build}"
    ${kel_config_args} --parallel 2 --target kel_threadpool)
  file(GLOB_RECURSE threadpool "${libraries_build}/Libraries/T/ThreadPool/Library/libkel_threadpool*.so")
endif()
file(GLOB_RECURSE exceptions "${libraries_build}/Libraries/E/Exceptions/Library/libkel_exceptions*.so")
list(LENGTH threadpool threadpool_count)
list(LENGTH exceptions exceptions_count)
if(NOT threadpool_count EQUAL 1 OR NOT exceptions_count EQUAL 1)
  message(FATAL_ERROR "not one shared library of each in ${libraries_build}: ${threadpool} ${exceptions}")
endif()
set(generated "${libraries_build}/Libraries/E/Exceptions/Library/include")
foreach(header IN ITEMS kel/Export.hpp kel/Version.hpp)
  if(NOT EXISTS "${generated}/${header}")
    message(FATAL_ERROR "the build has no generated ${header} in ${generated}")
  endif()
endforeach()

set(program_build "${KEL_WORK_DIR}/program")
kel_configure("${KEL_SOURCE_DIR}/Tests/compat-1-4" "${program_build}" ARGS
  "-DKEL_OLD_HEADERS=${old_headers}" "-DKEL_GENERATED_HEADERS=${generated}"
  "-DKEL_LIBRARIES=${threadpool};${exceptions}" "-DCMAKE_BUILD_TYPE=${KEL_CONFIG}")
kel_build("${program_build}")
kel_program(program "${program_build}" kel-compat-1-4)
unset(ENV{LD_LIBRARY_PATH})
kel_run("running the 1.4 program" COMMAND "${program}" OUTPUT_VARIABLE output)
message(STATUS "the 1.4 program's output:\n${output}")

get_filename_component(threadpool_real "${threadpool}" REALPATH)
get_filename_component(exceptions_real "${exceptions}" REALPATH)
get_filename_component(library_directory "${threadpool_real}" DIRECTORY)
kel_regex_escape(library_directory "${library_directory}")
kel_expect_matches("the 1.4 program's output" "${output}"
  "(^|\n)sum 42\n"
  "\nview id is the job's: yes\n"
  "\njob threw kel::IOException: thrown by a job\n"
  "\nthread objects ran 3\n"
  "\npending 1, running 2\n"
  "\ncancelled job: broken promise\n"
  "\nthread object stopped: yes\n"
  "\njob stopped through its view\n"
  "\nfinished 8, pending 0, running 0\n"
  "\nloaded ${library_directory}/libkel_threadpool[^\n]*\\.so[^\n]*\n")
