# SPDX-License-Identifier: MIT
# gdb's auto-load of the kel extension for programs linked with kel::gdb, from the moved
# prefix, where no configure- or install-time path fits:
# - the installed kel-demo loads the prefix's extension, found relative to the program, and its
#   .debug_gdb_scripts names neither the source tree nor the build tree;
# - a program built against a copy of the prefix loads that copy's extension, named by the
#   copy's package; its section does not name the source tree's tools/gdb;
# - a program that gets kel::gdb only through a static library of its own, which links it
#   privately, carries the entry too;
# - with that extension gone, gdb says where it looked, and the printers are not loaded.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

function(kel_gdb_session out program safe_path)
  kel_run("gdb on ${program}" COMMAND "${KEL_GDB}" -nx -batch
    -iex "add-auto-load-safe-path ${safe_path}" -ex "print $kel_gdb_extension"
    -ex "help kel-threads" "${program}" OUTPUT_VARIABLE output)
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

# The section's text, with the function that reads it.
function(kel_gdb_section out program)
  kel_run("reading the .debug_gdb_scripts of ${program}" COMMAND "${KEL_OBJCOPY}"
    --dump-section ".debug_gdb_scripts=${KEL_WORK_DIR}/section" "${program}"
    "${KEL_WORK_DIR}/program-copy")
  file(READ "${KEL_WORK_DIR}/section" section)
  kel_expect_matches("the .debug_gdb_scripts of ${program}" "${section}" "kel-gdb-extension\n")
  set(${out} "${section}" PARENT_SCOPE)
endfunction()

kel_gdb_section(section "${KEL_PREFIX}/bin/kel-demo")
foreach(tree IN ITEMS "${KEL_SOURCE_DIR}" "${KEL_BUILD_DIR}")
  string(FIND "${section}" "${tree}" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "the installed kel-demo's .debug_gdb_scripts names ${tree}:\n${section}")
  endif()
endforeach()

kel_gdb_session(output "${KEL_PREFIX}/bin/kel-demo" "${KEL_PREFIX}")
kel_regex_escape(fixture_prefix "${KEL_PREFIX}")
kel_expect_matches("gdb's output for the installed kel-demo" "${output}"
  "\\$1 = \"${fixture_prefix}/share/kel/gdb/kel_gdb\\.py\"" "List the threads of the inferior")

set(prefix "${KEL_WORK_DIR}/prefix")
file(COPY "${KEL_PREFIX}/" DESTINATION "${prefix}")
set(build "${KEL_WORK_DIR}/build")
kel_configure("${kel_consumer_source}" "${build}" ARGS "-DCMAKE_PREFIX_PATH=${prefix}")
kel_run("building the consumer" COMMAND "${CMAKE_COMMAND}" --build "${build}" ${kel_config_args}
  --target kel-consumer)
kel_program(consumer "${build}" kel-consumer)

kel_gdb_section(section "${consumer}")
string(FIND "${section}" "${KEL_SOURCE_DIR}/tools/gdb" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "the consumer's .debug_gdb_scripts names the source tree's extension:\n${section}")
endif()

kel_gdb_session(output "${consumer}" "${build}")
kel_regex_escape(copy_prefix "${prefix}")
kel_expect_matches("gdb's output for the consumer" "${output}"
  "\\$1 = \"${copy_prefix}/share/kel/gdb/kel_gdb\\.py\"" "List the threads of the inferior")

# The smallest such project, written here.
set(indirect "${KEL_WORK_DIR}/indirect")
file(WRITE "${indirect}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.16)
project(indirect LANGUAGES CXX)
find_package(kel CONFIG REQUIRED)
add_library(support STATIC support.cpp)
target_link_libraries(support PRIVATE kel::gdb)
add_executable(indirect main.cpp)
target_link_libraries(indirect PRIVATE support)
")
file(WRITE "${indirect}/support.cpp" "int support() { return 0; }\n")
file(WRITE "${indirect}/main.cpp" "int support();\nint main() { return support(); }\n")
kel_configure("${indirect}" "${indirect}/build" ARGS "-DCMAKE_PREFIX_PATH=${prefix}")
kel_build("${indirect}/build")
kel_program(indirect_program "${indirect}/build" indirect)
kel_gdb_session(output "${indirect_program}" "${indirect}/build")
kel_expect_matches("gdb's output for a program with kel::gdb from its static library" "${output}"
  "\\$1 = \"${copy_prefix}/share/kel/gdb/kel_gdb\\.py\"")

file(REMOVE_RECURSE "${prefix}/share/kel/gdb")
kel_run("gdb on the consumer, without the extension" COMMAND "${KEL_GDB}" -nx -batch
  -iex "add-auto-load-safe-path ${build}" -ex "print $kel_gdb_extension" "${consumer}"
  OUTPUT_VARIABLE output)
kel_expect_matches("gdb's output without the extension" "${output}"
  "kel: no kel_gdb\\.py in [^\n]*${copy_prefix}/share/kel/gdb" "\\$1 = void")
