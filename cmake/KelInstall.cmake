# SPDX-License-Identifier: MIT
# Install rules and the kel package: find_package(kel CONFIG REQUIRED [COMPONENTS ...]) and
# kel:: targets. Each component has its own export file, so that the exceptions alone need
# nothing of Boost: kelExceptionsTargets.cmake (kel::exceptions) and kelThreadpoolTargets.cmake
# (kel::threadpool and kel::gdb). Every path in them is relative to the installed tree, which
# therefore works wherever it is moved or unpacked.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KEL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kel")

install(TARGETS kel_exceptions
  EXPORT kelExceptionsTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(TARGETS kel_threadpool kel_gdb
  EXPORT kelThreadpoolTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

foreach(kel_export IN ITEMS kelExceptionsTargets kelThreadpoolTargets)
  install(EXPORT ${kel_export} NAMESPACE kel:: DESTINATION "${KEL_CMAKE_DIR}")
endforeach()

configure_package_config_file(cmake/kelConfig.cmake.in
  "${PROJECT_BINARY_DIR}/kelConfig.cmake"
  INSTALL_DESTINATION "${KEL_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kelConfig.cmake" "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  DESTINATION "${KEL_CMAKE_DIR}")

# The gdb extension, and the source that kel::gdb compiles into a consumer's program.
install(FILES
  "${PROJECT_SOURCE_DIR}/tools/gdb/kel_gdb.py"
  "${PROJECT_SOURCE_DIR}/tools/gdb/GdbScripts.cpp"
  DESTINATION "${KEL_GDB_INSTALL_DIR}")

# The licence, where Debian looks for it (and so the package's copyright file).
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
  RENAME copyright)
