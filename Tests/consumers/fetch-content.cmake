# SPDX-License-Identifier: MIT
# kel fetched by FetchContent from a file:// URL of this checkout, pinned to its HEAD commit:
# the committed state, as a user gets it (a change not yet committed is not in it). The copy
# lands in a directory of FetchContent's naming, not this checkout's, and the library's records
# must still read KELVORN/... . Without a git checkout there is no commit to pin, and the test
# is skipped.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

execute_process(COMMAND "${KEL_GIT}" -C "${KEL_SOURCE_DIR}" rev-parse --verify HEAD
  RESULT_VARIABLE result OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message("kel-skip: ${KEL_SOURCE_DIR} is not a git checkout with a commit")
  return()
endif()
execute_process(COMMAND "${KEL_GIT}" -C "${KEL_SOURCE_DIR}" status --porcelain
  --untracked-files=no OUTPUT_VARIABLE changes)
if(changes)
  message(STATUS "note: the checkout has changes that are not committed; the test fetches ${commit}")
endif()

kel_check_consumer("${KEL_WORK_DIR}/build" -DKEL_WAY_IN=fetch_content
  "-DKEL_GIT_URL=file://${KEL_SOURCE_DIR}" "-DKEL_GIT_TAG=${commit}"
  "-DFETCHCONTENT_BASE_DIR=${KEL_WORK_DIR}/deps")
if(NOT EXISTS "${KEL_WORK_DIR}/deps/kel-src/Libraries/T/ThreadPool/Library/BoostThreadPool.cpp")
  message(FATAL_ERROR "FetchContent did not put kel's sources in ${KEL_WORK_DIR}/deps/kel-src")
endif()
