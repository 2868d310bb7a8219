# SPDX-License-Identifier: MIT
# find_package(kel) by component, from the moved prefix: the exceptions alone need no Boost,
# threadpool (also the default) needs Boost.Thread, and a required component that is unknown
# or cannot be had fails the search with a message that names it and says why. Boost is
# hidden with CMAKE_DISABLE_FIND_PACKAGE_Boost.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

set(no_boost -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON)

# kel_components_case(<name> [FIND <find_package arguments...>] [ARGS <cmake args...>]
#                     [FAILS] [MATCHES <regex...>] [RUNS <program...>])
function(kel_components_case name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FAILS" "" "FIND;ARGS;MATCHES;RUNS")
  message(STATUS "case: ${name}")
  set(build "${KEL_WORK_DIR}/${name}")
  list(JOIN arg_FIND " " find)
  set(fails)
  if(arg_FAILS)
    set(fails FAILS)
  endif()
  kel_configure("${KEL_SOURCE_DIR}/Tests/components" "${build}" ${fails} OUTPUT_VARIABLE output
    ARGS "-DCMAKE_PREFIX_PATH=${KEL_PREFIX}" "-DKEL_FIND_ARGUMENTS=${find}" ${arg_ARGS})
  kel_expect_matches("the output of case '${name}'" "${output}" ${arg_MATCHES})
  if(arg_RUNS)
    kel_build("${build}")
    foreach(program_name IN LISTS arg_RUNS)
      kel_program(program "${build}" ${program_name})
      kel_run("case '${name}': running ${program_name}" COMMAND "${program}")
    endforeach()
  endif()
endfunction()

kel_components_case(exceptions-without-boost FIND COMPONENTS exceptions ARGS ${no_boost}
  MATCHES "kel targets: exceptions=TRUE threadpool=\n"
  RUNS kel-exceptions-user)
kel_components_case(threadpool-without-boost FIND COMPONENTS threadpool ARGS ${no_boost} FAILS
  MATCHES "component \"threadpool\" needs Boost.Thread" "libboost-thread-dev")
kel_components_case(default-without-boost ARGS ${no_boost} FAILS
  MATCHES "component \"threadpool\" needs Boost.Thread")
kel_components_case(unknown-component FIND COMPONENTS exceptions pools FAILS
  MATCHES "there is no component \"pools\" \\(kel has: exceptions, threadpool\\)")
kel_components_case(unknown-optional-component FIND COMPONENTS exceptions OPTIONAL_COMPONENTS pools
  MATCHES "kel targets: exceptions=TRUE threadpool=\n")
kel_components_case(default-set MATCHES "kel targets: exceptions=TRUE threadpool=TRUE\n")
kel_components_case(as-cmake-3.16 ARGS -DKEL_PRETEND_CMAKE_VERSION=3.16.0
  RUNS kel-exceptions-user kel-threadpool-user)
