# Run by ctest as a script: install the build into a fresh prefix, then configure, build and
# run the consumer project against that prefix alone. Any failing step fails the test.

set(prefix "${KEL_WORK_DIR}/prefix")
set(consumer_build "${KEL_WORK_DIR}/build")
file(REMOVE_RECURSE "${KEL_WORK_DIR}")

function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name} failed: ${result}")
  endif()
endfunction()

set(config_args)
if(KEL_CONFIG)
  set(config_args --config "${KEL_CONFIG}")
endif()

run_step("install" "${CMAKE_COMMAND}" --install "${KEL_BUILD_DIR}" --prefix "${prefix}"
  ${config_args})

# The libraries are static; a sanitizer build of them needs the sanitizer runtime at link time.
set(link_flags "")
if(KEL_SANITIZERS)
  list(JOIN KEL_SANITIZERS "," sanitizers)
  set(link_flags "-fsanitize=${sanitizers}")
endif()
set(standard_args)
if(KEL_CXX_STANDARD)
  set(standard_args "-DCMAKE_CXX_STANDARD=${KEL_CXX_STANDARD}")
endif()

run_step("configure" "${CMAKE_COMMAND}" -S "${KEL_CONSUMER_SOURCE_DIR}" -B "${consumer_build}"
  -G "${KEL_GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${KEL_CXX_COMPILER}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"
  "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
  ${standard_args})
run_step("build" "${CMAKE_COMMAND}" --build "${consumer_build}" ${config_args})

find_program(consumer kel-consumer PATHS "${consumer_build}" "${consumer_build}/${KEL_CONFIG}"
  NO_DEFAULT_PATH REQUIRED)
run_step("run" "${consumer}")
