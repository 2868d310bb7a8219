# SPDX-License-Identifier: MIT
# kel as a subproject: the consumer project takes this source tree in with add_subdirectory,
# builds the two libraries (and nothing of kel's programs or tests) and runs its programs.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

kel_check_consumer("${KEL_WORK_DIR}/build" -DKEL_WAY_IN=add_subdirectory
  "-DKEL_SOURCE_DIR=${KEL_SOURCE_DIR}")
