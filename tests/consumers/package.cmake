# SPDX-License-Identifier: MIT
# The Debian package: cpack builds it from the build, dpkg-deb shows what it declares and
# holds, and unpacked into a scratch directory (not installed) it serves find_package and
# pkg-config from there.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

set(config)
if(KEL_CONFIG)
  set(config -C "${KEL_CONFIG}")
endif()
kel_run("cpack" COMMAND "${KEL_CPACK}" -G DEB --config "${KEL_BUILD_DIR}/CPackConfig.cmake"
  -B "${KEL_WORK_DIR}/cpack" ${config})
file(GLOB package "${KEL_WORK_DIR}/cpack/kel_${KEL_VERSION}_*.deb")
list(LENGTH package count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made no kel_${KEL_VERSION}_*.deb (or several) in ${KEL_WORK_DIR}/cpack")
endif()

kel_run("dpkg-deb --field" COMMAND "${KEL_DPKG_DEB}" --field "${package}" Package Version Depends
  OUTPUT_VARIABLE fields)
kel_expect_matches("the package's fields" "${fields}" "Package: kel\n" "Version: ${KEL_VERSION}\n"
  "Depends: [^\n]*libboost-thread-dev \\(>= 1\\.74\\)" "Depends: [^\n]*libboost-dev \\(>= 1\\.74\\)"
  "Depends: [^\n]*libboost-date-time-dev" "Depends: [^\n]*libc6")

kel_run("dpkg-deb --contents" COMMAND "${KEL_DPKG_DEB}" --contents "${package}"
  OUTPUT_VARIABLE contents)
kel_expect_matches("the package's contents" "${contents}"
  " \\./usr/include/kel/Exceptions\\.hpp\n" " \\./usr/include/kel/Version\\.hpp\n"
  " \\./usr/include/kel/thread/BoostThreadPool\\.hpp\n"
  " \\./usr/lib/libkel_exceptions[^ ]*\\.(a|so)\n" " \\./usr/lib/libkel_threadpool[^ ]*\\.(a|so)\n"
  " \\./usr/lib/cmake/kel/kelConfig\\.cmake\n" " \\./usr/lib/pkgconfig/kel-threadpool\\.pc\n"
  " \\./usr/share/kel/gdb/kel_gdb\\.py\n" " \\./usr/bin/kel-demo\n"
  " \\./usr/share/doc/kel/copyright\n")

set(tree "${KEL_WORK_DIR}/unpacked")
kel_run("dpkg-deb --extract" COMMAND "${KEL_DPKG_DEB}" --extract "${package}" "${tree}")
file(READ "${tree}/usr/share/doc/kel/copyright" copyright)
kel_expect_matches("the copyright file" "${copyright}" "^MIT License\n")

kel_check_consumer("${KEL_WORK_DIR}/consumer" "-DCMAKE_PREFIX_PATH=${tree}/usr")
set(ENV{PKG_CONFIG_LIBDIR} "${tree}/usr/lib/pkgconfig")
kel_run("pkg-config on the unpacked package" COMMAND "${KEL_PKG_CONFIG}" --cflags --libs
  kel-threadpool OUTPUT_VARIABLE flags)
string(FIND "${flags}" "-I${tree}/usr/lib/pkgconfig/../../include" found)
if(found EQUAL -1)
  message(FATAL_ERROR "pkg-config names no include directory in the unpacked tree: ${flags}")
endif()
