# SPDX-License-Identifier: MIT
# A build without CMake: pkg-config's flags for kel-exceptions and kel-threadpool, from the
# moved prefix, compile and link the small programs of Tests/components, which then run.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

set(ENV{PKG_CONFIG_PATH} "${KEL_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${KEL_PREFIX}/lib/pkgconfig")

kel_run("pkg-config --modversion" COMMAND "${KEL_PKG_CONFIG}" --modversion kel-exceptions
  kel-threadpool OUTPUT_VARIABLE versions)
kel_expect_matches("the modules' versions" "${versions}" "^${KEL_VERSION}\n${KEL_VERSION}\n$")
kel_run("pkg-config --print-requires" COMMAND "${KEL_PKG_CONFIG}" --print-requires kel-threadpool
  OUTPUT_VARIABLE requires)
kel_expect_matches("what kel-threadpool requires" "${requires}" "^kel-exceptions\n$")

set(standard "-std=c++17")
if(KEL_CXX_STANDARD)
  set(standard "-std=c++${KEL_CXX_STANDARD}")
endif()
set(source "${KEL_SOURCE_DIR}/Tests/components/main.cpp")
foreach(module IN ITEMS kel-exceptions kel-threadpool)
  kel_run("pkg-config --cflags --libs ${module}" COMMAND "${KEL_PKG_CONFIG}" --cflags --libs
    ${module} OUTPUT_VARIABLE flags)
  string(STRIP "${flags}" flags)
  # pkg-config escapes a space in a path with a backslash, as a shell reads it.
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FIND flags "-I${KEL_PREFIX}/lib/pkgconfig/../../include" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${module} names no include directory in ${KEL_PREFIX}: ${flags}")
  endif()
  set(defines)
  if(module STREQUAL "kel-threadpool")
    set(defines -DKEL_WITH_THREADPOOL)
  endif()
  set(program "${KEL_WORK_DIR}/${module}-user")
  # The flags after the source, as a linker wants libraries after the objects that use them.
  kel_run("compiling with ${module}" COMMAND "${KEL_CXX_COMPILER}" ${standard} ${defines}
    "${source}" ${flags} -o "${program}")
  kel_run("running the program built with ${module}" COMMAND "${program}")
endforeach()
