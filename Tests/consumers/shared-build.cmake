# SPDX-License-Identifier: MIT
# A shared build (BUILD_SHARED_LIBS=ON) from a copy of the sources, installed and moved to a
# prefix outside the system's; then the copy and its build are deleted. The installed kel-demo
# must start (its RPATH finds the libraries next to it, with no LD_LIBRARY_PATH) and end by
# SIGABRT as designed; gdb must load the kel extension for it from the prefix, since nothing
# else is left; and the consumer project must build and run against the shared libraries. The
# libraries export kel's symbols alone.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

set(source "${KEL_WORK_DIR}/source")
set(build "${KEL_WORK_DIR}/build")
set(prefix "${KEL_WORK_DIR}/prefix")
file(MAKE_DIRECTORY "${source}")
foreach(entry IN ITEMS CMakeLists.txt LICENSE cmake Libraries app tools)
  file(COPY "${KEL_SOURCE_DIR}/${entry}" DESTINATION "${source}")
endforeach()
kel_configure("${source}" "${build}" ARGS -DBUILD_SHARED_LIBS=ON -DKEL_BUILD_TESTS=OFF
  "-DCMAKE_BUILD_TYPE=${KEL_CONFIG}")
kel_build("${build}")
kel_install_moved("${build}" "${prefix}")
file(REMOVE_RECURSE "${source}" "${build}")

file(GLOB libraries "${prefix}/lib/libkel_exceptions*.so*" "${prefix}/lib/libkel_threadpool*.so*")
if(NOT libraries)
  message(FATAL_ERROR "no shared kel libraries in ${prefix}/lib")
endif()

# kel's interface only: every symbol the libraries export is kel's, under the version node of
# the major version; none of the template instances of Boost and the standard library.
string(REGEX MATCH "^[0-9]+" major "${KEL_VERSION}")
foreach(name IN ITEMS exceptions threadpool)
  set(library "${prefix}/lib/libkel_${name}.so.${KEL_VERSION}")
  kel_run("nm -D on ${library}" COMMAND "${KEL_NM}" -D --defined-only -C "${library}"
    OUTPUT_VARIABLE symbols)
  string(REGEX REPLACE "
$" "" symbols "${symbols}")
  string(REPLACE "
" ";" symbols "${symbols}")
  set(kel_symbols 0)
  foreach(line IN LISTS symbols)
    if(line MATCHES "^[0-9a-f]+ A KEL_${major}$")
      continue()
    endif()
    if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] ((typeinfo|typeinfo name|vtable) for |(non-)?virtual thunk to )?kel::[^
]*@@KEL_${major}$")
      message(FATAL_ERROR "libkel_${name} exports a symbol that is not kel's, or not under KEL_${major}: ${line}")
    endif()
    math(EXPR kel_symbols "${kel_symbols} + 1")
  endforeach()
  if(kel_symbols LESS 20)
    message(FATAL_ERROR "libkel_${name} exports only ${kel_symbols} of kel's symbols")
  endif()
endforeach()

unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND sh -c "ulimit -c 0; exec \"$0\"" "${prefix}/bin/kel-demo"
  WORKING_DIRECTORY "${KEL_WORK_DIR}" RESULT_VARIABLE result OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result STREQUAL "Subprocess aborted")
  message(FATAL_ERROR "the installed kel-demo ended with '${result}', not by SIGABRT:\n${output}")
endif()

kel_run("gdb on the installed kel-demo" COMMAND "${KEL_GDB}" -nx -batch
  -iex "add-auto-load-safe-path ${prefix}" -ex "print $kel_gdb_extension" -ex "help kel-threads"
  "${prefix}/bin/kel-demo" OUTPUT_VARIABLE gdb_output)
kel_expect_matches("gdb's output" "${gdb_output}" "\\$1 = \"[^\"]*/prefix/share/kel/gdb/kel_gdb.py\""
  "List the threads of the inferior")

kel_check_consumer("${KEL_WORK_DIR}/consumer" "-DCMAKE_PREFIX_PATH=${prefix}")
