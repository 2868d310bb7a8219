# Install rules and the kel package: find_package(kel CONFIG REQUIRED) and kel:: targets.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KEL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kel")

install(TARGETS kel_exceptions kel_threadpool kel_gdb
  EXPORT kelTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(EXPORT kelTargets
  NAMESPACE kel::
  DESTINATION "${KEL_CMAKE_DIR}")

configure_package_config_file(cmake/kelConfig.cmake.in
  "${PROJECT_BINARY_DIR}/kelConfig.cmake"
  INSTALL_DESTINATION "${KEL_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kelConfig.cmake" "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  DESTINATION "${KEL_CMAKE_DIR}")

# The gdb extension; programs linked with kel::gdb ask gdb to load it from here.
install(FILES "${PROJECT_SOURCE_DIR}/tools/gdb/kel_gdb.py"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/kel/gdb")
