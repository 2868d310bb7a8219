# SPDX-License-Identifier: MIT
# The README's examples as the README has them: the C++ blocks of its "## Example" section are
# cut out of README.md, each as main.cpp of a folder of its own, and built against the moved
# prefix with warnings as errors, by a project that takes kel in with the find_package block of
# "## Add kel to your project". The first program must exit with 1 and print the block marked
# <!-- sample: readme-example -->; the second, marked <!-- example: readme-task -->, must exit
# with 0 and print the block marked <!-- sample: readme-task -->. Only the folder of main.cpp is
# masked.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

# The section of README.md headed <heading>, up to the next "## " heading.
function(kel_readme_section out readme heading)
  string(FIND "${readme}" "\n## ${heading}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no '## ${heading}' section")
  endif()
  string(SUBSTRING "${readme}" ${start} -1 section)
  string(SUBSTRING "${section}" 1 -1 after_heading)
  string(FIND "${after_heading}" "\n## " end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  set(${out} "${section}" PARENT_SCOPE)
endfunction()

# The text of the first block opened by the line <open> after the first <after> in <text>.
function(kel_cut_block out text after open)
  string(FIND "${text}" "${after}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md: no '${after}' where a sample should be")
  endif()
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "\n${open}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md: no block opened by '${open}' after '${after}'")
  endif()
  string(LENGTH "\n${open}\n" open_length)
  math(EXPR start "${start} + ${open_length}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" length)
  if(length EQUAL -1)
    message(FATAL_ERROR "README.md: the block after '${after}' is not closed")
  endif()
  string(SUBSTRING "${rest}" 0 ${length} block)
  set(${out} "${block}\n" PARENT_SCOPE)
endfunction()

# The printed chain with the folder of the example's own source masked. The library's records
# stay as printed, line numbers included: the README shows what this build prints.
function(kel_mask out text)
  string(REGEX REPLACE "File: /[^,\n]*/main\\.cpp" "File: <folder>/main.cpp" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${KEL_SOURCE_DIR}/README.md" readme)
kel_readme_section(example "${readme}" "Example")
kel_cut_block(program "${example}" "## Example" "```cpp")
kel_cut_block(sample "${example}" "<!-- sample: readme-example -->" "```")
kel_cut_block(task_program "${example}" "<!-- example: readme-task -->" "```cpp")
kel_cut_block(task_sample "${example}" "<!-- sample: readme-task -->" "```")
kel_readme_section(routes "${readme}" "Add kel to your project")
kel_cut_block(find_package "${routes}" "An installed copy" "```cmake")
if(NOT find_package MATCHES "find_package\\(kel")
  message(FATAL_ERROR "README.md: the block of an installed copy has no find_package:\n"
    "${find_package}")
endif()
file(WRITE "${KEL_WORK_DIR}/src/main.cpp" "${program}")
file(WRITE "${KEL_WORK_DIR}/tasks/main.cpp" "${task_program}")
file(WRITE "${KEL_WORK_DIR}/find-package.cmake" "${find_package}")

set(build "${KEL_WORK_DIR}/build")
kel_configure("${KEL_SOURCE_DIR}/Tests/readme-example" "${build}"
  ARGS "-DCMAKE_PREFIX_PATH=${KEL_PREFIX}" "-DKEL_README_EXAMPLE=${KEL_WORK_DIR}/src/main.cpp"
  "-DKEL_README_TASK_EXAMPLE=${KEL_WORK_DIR}/tasks/main.cpp"
  "-DKEL_README_FIND_PACKAGE=${KEL_WORK_DIR}/find-package.cmake")
kel_build("${build}")

# Runs program <name> of the build; it must exit with <status> and print <sample>.
function(kel_check_example name status sample)
  kel_program(example_program "${build}" ${name})
  execute_process(COMMAND "${example_program}" RESULT_VARIABLE result OUTPUT_VARIABLE printed
    ERROR_VARIABLE printed)
  if(NOT result EQUAL status)
    message(FATAL_ERROR "the README's ${name} exited with '${result}', not ${status}:\n${printed}")
  endif()
  kel_mask(printed "${printed}")
  kel_mask(sample "${sample}")
  if(NOT printed STREQUAL sample)
    message(FATAL_ERROR "README.md shows the output of ${name} as\n${sample}but it prints\n${printed}")
  endif()
endfunction()

kel_check_example(my-app 1 "${sample}")
kel_check_example(my-tasks 0 "${task_sample}")
