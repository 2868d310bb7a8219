# SPDX-License-Identifier: MIT
# A Debug install beside the build's own in one prefix: the build's install (the fixture's
# prefix, copied) and a Debug build of the libraries installed over it. Both sets of archives
# stay, the Debug ones with the postfix "d", and a consumer gets the set of its own
# configuration.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

if(NOT KEL_CONFIG OR KEL_CONFIG STREQUAL "Debug")
  message("kel-skip: the build is '${KEL_CONFIG}'; this test installs a Debug build beside another")
  return()
endif()
string(TOLOWER "${KEL_CONFIG}" config_lower)

set(prefix "${KEL_WORK_DIR}/prefix")
file(COPY "${KEL_PREFIX}/" DESTINATION "${prefix}")
set(build "${KEL_WORK_DIR}/debug-build")
kel_configure("${KEL_SOURCE_DIR}" "${build}" ARGS -DCMAKE_BUILD_TYPE=Debug -DKEL_BUILD_TESTS=OFF
  -DKEL_BUILD_APP=OFF)
kel_run("building the Debug libraries" COMMAND "${CMAKE_COMMAND}" --build "${build}" --parallel 2)
kel_run("installing the Debug libraries" COMMAND "${CMAKE_COMMAND}" --install "${build}"
  --prefix "${prefix}")

foreach(file IN ITEMS lib/libkel_exceptions.a lib/libkel_exceptionsd.a lib/libkel_threadpool.a
    lib/libkel_threadpoold.a lib/cmake/kel/kelExceptionsTargets-debug.cmake
    lib/cmake/kel/kelExceptionsTargets-${config_lower}.cmake
    lib/cmake/kel/kelThreadpoolTargets-debug.cmake
    lib/cmake/kel/kelThreadpoolTargets-${config_lower}.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "${file} is not in the prefix after both installs")
  endif()
endforeach()

foreach(config IN ITEMS Debug "${KEL_CONFIG}")
  set(postfix "")
  if(config STREQUAL "Debug")
    set(postfix d)
  endif()
  set(consumer "${KEL_WORK_DIR}/consumer-${config}")
  kel_configure("${kel_consumer_source}" "${consumer}" ARGS "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_BUILD_TYPE=${config}")
  file(READ "${consumer}/kel-libraries-${config}.txt" libraries)
  kel_expect_matches("the libraries of a ${config} consumer" "${libraries}"
    "/libkel_exceptions${postfix}\\.a\n" "/libkel_threadpool${postfix}\\.a\n")
endforeach()
set(consumer "${KEL_WORK_DIR}/consumer-Debug")
kel_run("building the Debug consumer" COMMAND "${CMAKE_COMMAND}" --build "${consumer}" --config Debug
  --target kel-consumer --parallel 2)
set(KEL_CONFIG Debug)
kel_program(program "${consumer}" kel-consumer)
kel_run("running the Debug consumer" COMMAND "${program}")
