# SPDX-License-Identifier: MIT
# The ABI check of one shared kel library (the ctest kel_abi.<name> of a build with
# KEL_CHECK_ABI, label abi; make check-abi), or with KEL_WRITE=ON its baseline written anew
# (make abi-baseline):
#   cmake -DKEL_LIBRARY=<file> -DKEL_SONAME=<soname> -DKEL_BASELINE=<abi/libkel_<name>.abi>
#         -DKEL_ABIDW=<abidw> -DKEL_ABIDIFF=<abidiff> -DKEL_WORK_DIR=<dir> [-DKEL_WRITE=ON]
#         -P cmake/KelAbiCheck.cmake
#
# The baseline is the interface of the last release; users' programs built against it must go
# on working with the new library. So the check fails on every change that could break them:
# a function or variable removed or changed, a public class that changed its size or layout,
# and so on. Additions (new functions, new classes) pass. It passes as well when the library's
# SONAME, that is its major version, differs from the baseline's: a new major version may break
# the ABI, and its baseline is then written anew.
cmake_minimum_required(VERSION 3.25)

get_filename_component(name "${KEL_BASELINE}" NAME_WE)
get_filename_component(abi_dir "${KEL_BASELINE}" DIRECTORY)
get_filename_component(abi_dir "${abi_dir}" NAME)
set(shown "${abi_dir}/${name}.abi")
# No paths of this machine in the baseline: it is stored in the repository.
file(MAKE_DIRECTORY "${KEL_WORK_DIR}")
set(current "${KEL_WORK_DIR}/${name}.abi")
execute_process(COMMAND "${KEL_ABIDW}" --no-corpus-path --no-comp-dir-path --no-show-locs
  --drop-undefined-syms --out-file "${current}" "${KEL_LIBRARY}" COMMAND_ERROR_IS_FATAL ANY)
if(KEL_WRITE)
  file(COPY_FILE "${current}" "${KEL_BASELINE}")
  message("check-abi: wrote ${shown} from ${KEL_LIBRARY} (${KEL_SONAME})")
  return()
endif()
if(NOT EXISTS "${KEL_BASELINE}")
  message(FATAL_ERROR "check-abi: no baseline ${shown}; make abi-baseline writes it")
endif()

file(STRINGS "${KEL_BASELINE}" corpus REGEX "<abi-corpus [^>]*soname='" LIMIT_COUNT 1)
string(REGEX REPLACE ".*soname='([^']*)'.*" "\\1" old_soname "${corpus}")
# abidiff's exit status is a set of bits: 1 error, 2 usage error, 4 a change of the ABI, 8 a
# change that is incompatible for certain (a symbol removed). Added symbols alone also give 4,
# so a second pass that leaves them out tells an addition from a change.
execute_process(COMMAND "${KEL_ABIDIFF}" "${KEL_BASELINE}" "${current}"
  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
execute_process(COMMAND "${KEL_ABIDIFF}" --no-added-syms "${KEL_BASELINE}" "${current}"
  RESULT_VARIABLE result_without_additions OUTPUT_VARIABLE changes ERROR_VARIABLE changes)
math(EXPR failure "${result} & 3")
if(NOT failure EQUAL 0)
  message(FATAL_ERROR "check-abi: abidiff failed on ${name} (${result}):\n${report}")
elseif(result EQUAL 0)
  message("check-abi: ${name}: the ABI of ${shown} (${old_soname}), unchanged")
elseif(result_without_additions EQUAL 0)
  message("check-abi: ${name}: compatible with ${shown} (${old_soname}), additions only:\n${report}")
elseif(NOT old_soname STREQUAL KEL_SONAME)
  message("check-abi: ${name}: the ABI changed, and so did the SONAME (${old_soname} -> "
    "${KEL_SONAME}): allowed for a new major version; make abi-baseline records it:\n${report}")
else()
  message(FATAL_ERROR "check-abi: ${name}: INCOMPATIBLE with ${shown} under the same SONAME "
    "${KEL_SONAME} (abidiff: ${result}):\n${changes}\n"
    "check-abi: keep the ABI, or raise the major version (then make abi-baseline)")
endif()
