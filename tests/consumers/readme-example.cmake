# SPDX-License-Identifier: MIT
# The README's example as the README has it: the C++ block of its "## Example" section is cut
# out of README.md, built against the moved prefix with warnings as errors, and run. The plain
# block after it, the record a refused thread leaves, must be what the library prints (the
# line number aside, which moves with the library's source).
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

# The text between the first <open> at or after <from> and the next "\n```"; <from> moves past it.
function(kel_cut_block out from text open)
  string(SUBSTRING "${text}" ${${from}} -1 rest)
  string(FIND "${rest}" "${open}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md: no block opened by '${open}' in its Example section")
  endif()
  string(LENGTH "${open}" open_length)
  math(EXPR start "${start} + ${open_length}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" length)
  if(length EQUAL -1)
    message(FATAL_ERROR "README.md: a block of its Example section is not closed")
  endif()
  string(SUBSTRING "${rest}" 0 ${length} block)
  math(EXPR moved "${${from}} + ${start} + ${length} + 4")
  set(${out} "${block}\n" PARENT_SCOPE)
  set(${from} ${moved} PARENT_SCOPE)
endfunction()

file(READ "${KEL_SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "\n## Example\n" section_start)
if(section_start EQUAL -1)
  message(FATAL_ERROR "README.md has no '## Example' section")
endif()
string(SUBSTRING "${readme}" ${section_start} -1 section)
string(SUBSTRING "${section}" 1 -1 after_heading)
string(FIND "${after_heading}" "\n## " section_end)
if(NOT section_end EQUAL -1)
  string(SUBSTRING "${section}" 0 ${section_end} section)
endif()

set(position 0)
kel_cut_block(example position "${section}" "```cpp\n")
kel_cut_block(sample position "${section}" "```\n")
file(WRITE "${KEL_WORK_DIR}/example.cpp" "${example}")

set(build "${KEL_WORK_DIR}/build")
kel_configure("${KEL_SOURCE_DIR}/tests/readme-example" "${build}"
  ARGS "-DCMAKE_PREFIX_PATH=${KEL_PREFIX}" "-DKEL_README_EXAMPLE=${KEL_WORK_DIR}/example.cpp")
kel_build("${build}")
kel_program(example_program "${build}" readme-example)
kel_run("running the README's example" COMMAND "${example_program}")

kel_program(after_join "${build}" after-join)
kel_run("running after-join" COMMAND "${after_join}" OUTPUT_VARIABLE printed)
string(REGEX REPLACE "Line: [0-9]+" "Line: N" printed "${printed}")
string(REGEX REPLACE "Line: [0-9]+" "Line: N" sample "${sample}")
if(NOT printed STREQUAL sample)
  message(FATAL_ERROR "README.md shows the record as\n${sample}but the library prints\n${printed}")
endif()
