# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, then configures, builds and runs the consumer project
# (Tests/find-package) against that prefix alone. Also under sanitizers: a sanitizer build of
# the static libraries needs the sanitizer runtime at link time (KEL_SANITIZERS).
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

set(prefix "${KEL_WORK_DIR}/prefix")
kel_install_moved("${KEL_BUILD_DIR}" "${prefix}")

set(link_flags "")
if(KEL_SANITIZERS)
  list(JOIN KEL_SANITIZERS "," sanitizers)
  set(link_flags "-fsanitize=${sanitizers}")
endif()
kel_check_consumer("${KEL_WORK_DIR}/build" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}" "-DCMAKE_SHARED_LINKER_FLAGS=${link_flags}")
