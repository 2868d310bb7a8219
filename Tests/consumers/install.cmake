# SPDX-License-Identifier: MIT
# The fixture of the consumer tests: the build installed into a prefix given only at install
# time, then moved to KEL_PREFIX, so that whatever works from there depends on no path that
# configure or install knew.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

kel_install_moved("${KEL_BUILD_DIR}" "${KEL_PREFIX}")
