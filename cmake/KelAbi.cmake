# SPDX-License-Identifier: MIT
# The ABI check (KEL_CHECK_ABI, the `abi` preset): the shared libraries against their
# baselines abi/libkel_<name>.abi, one ctest each (kel_abi.<name>, label abi, run by
# cmake/KelAbiCheck.cmake), and the target abi-baseline, which writes the baselines anew. abidw
# reads the debug information, where the sources are mapped to ".", so that abi/ names no path
# of this checkout. Included before the libraries are defined.
if(NOT BUILD_SHARED_LIBS)
  message(FATAL_ERROR "KEL_CHECK_ABI holds the shared libraries against abi/: "
    "configure with -DBUILD_SHARED_LIBS=ON")
endif()
find_program(KEL_ABIDW abidw REQUIRED)
find_program(KEL_ABIDIFF abidiff REQUIRED)
add_compile_options("-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.")

# After the libraries: their tests and the baseline target.
function(kel_add_abi_check)
  add_custom_target(abi-baseline)
  foreach(name IN ITEMS exceptions threadpool)
    set(arguments "${CMAKE_COMMAND}"
      "-DKEL_LIBRARY=$<TARGET_FILE:kel_${name}>"
      "-DKEL_SONAME=$<TARGET_SONAME_FILE_NAME:kel_${name}>"
      "-DKEL_BASELINE=${PROJECT_SOURCE_DIR}/abi/libkel_${name}.abi"
      "-DKEL_ABIDW=${KEL_ABIDW}" "-DKEL_ABIDIFF=${KEL_ABIDIFF}"
      "-DKEL_WORK_DIR=${PROJECT_BINARY_DIR}/abi")
    set(script -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KelAbiCheck.cmake")
    add_test(NAME kel_abi.${name} COMMAND ${arguments} ${script})
    set_tests_properties(kel_abi.${name} PROPERTIES LABELS abi TIMEOUT 120)
    add_custom_command(TARGET abi-baseline POST_BUILD COMMAND ${arguments} -DKEL_WRITE=ON ${script}
      VERBATIM)
  endforeach()
  add_dependencies(abi-baseline kel_exceptions kel_threadpool)
endfunction()
