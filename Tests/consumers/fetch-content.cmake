# SPDX-License-Identifier: MIT
# kel fetched by FetchContent as the README shows it: the release archive that `make dist`
# writes (the build's dist target, the committed state of HEAD), by its URL and pinned by the
# SHA-256 written beside it. The copy lands in a directory of FetchContent's naming, not this
# checkout's, and the library's records must still read KELVORN/... . The README's block must
# name that archive with URL and URL_HASH. Without a git checkout there is no commit to archive,
# and the test is skipped.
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

file(READ "${KEL_SOURCE_DIR}/README.md" readme)
string(REGEX MATCH "\nFetchContent_Declare\\(kel[^)]*\\)" declare "${readme}")
kel_regex_escape(archive_name "kel-${KEL_VERSION}.tar.gz")
kel_expect_matches("the README's FetchContent_Declare" "${declare}"
  "\n  URL [^\n]*${archive_name}" "\n  URL_HASH SHA256=")

kel_run("make dist" COMMAND "${CMAKE_COMMAND}" --build "${KEL_BUILD_DIR}" --target dist
  OUTPUT_VARIABLE output)
set(archive "${KEL_BUILD_DIR}/kel-${KEL_VERSION}.tar.gz")
file(STRINGS "${archive}.sha256" hash_line)
string(REGEX MATCH "^[0-9a-f]+" hash "${hash_line}")
kel_expect_matches("the output of make dist" "${output}" "${hash}  kel-")
file(SHA256 "${archive}" actual)
if(NOT hash STREQUAL actual)
  message(FATAL_ERROR "${archive}.sha256 says ${hash}, the archive's SHA-256 is ${actual}")
endif()

kel_check_consumer("${KEL_WORK_DIR}/build" -DKEL_WAY_IN=fetch_content "-DKEL_URL=${archive}"
  "-DKEL_URL_HASH=SHA256=${hash}" "-DFETCHCONTENT_BASE_DIR=${KEL_WORK_DIR}/deps")
if(NOT EXISTS "${KEL_WORK_DIR}/deps/kel-src/Libraries/T/ThreadPool/Library/BoostThreadPool.cpp")
  message(FATAL_ERROR "FetchContent did not put kel's sources in ${KEL_WORK_DIR}/deps/kel-src")
endif()
