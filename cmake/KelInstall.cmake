# SPDX-License-Identifier: MIT
# Install rules and the kel package: find_package(kel CONFIG REQUIRED [COMPONENTS ...]) and
# kel:: targets. Each component has its own export file, so that the exceptions alone need
# nothing of Boost: kelExceptionsTargets.cmake (kel::exceptions) and kelThreadpoolTargets.cmake
# (kel::threadpool and kel::gdb). Every path in them is relative to the installed tree, which
# therefore works wherever it is moved or unpacked.
#
# Every rule names its component, from which the Debian packages are made (KelPackage.cmake):
#   kel_exceptions_runtime, kel_threadpool_runtime  the shared libraries, one each
#   kel_development    headers, archives, the unversioned .so links, the CMake package, the
#                      pkg-config modules, the gdb extension and the reader's package
#   kel_demo           kel-demo, its manual page and the lldb commands (tools/lldb)
#   kel_license        the licence for a plain install (each package has its own copyright file)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KEL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kel")

install(TARGETS kel_exceptions
  EXPORT kelExceptionsTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT kel_development
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT kel_exceptions_runtime
    NAMELINK_COMPONENT kel_development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT kel_exceptions_runtime
  FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT kel_development)
install(TARGETS kel_threadpool kel_gdb
  EXPORT kelThreadpoolTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT kel_development
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT kel_threadpool_runtime
    NAMELINK_COMPONENT kel_development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT kel_threadpool_runtime
  FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT kel_development)

foreach(kel_export IN ITEMS kelExceptionsTargets kelThreadpoolTargets)
  install(EXPORT ${kel_export} NAMESPACE kel:: DESTINATION "${KEL_CMAKE_DIR}"
    COMPONENT kel_development)
endforeach()

configure_package_config_file(cmake/kelConfig.cmake.in
  "${PROJECT_BINARY_DIR}/kelConfig.cmake"
  INSTALL_DESTINATION "${KEL_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kelConfig.cmake" "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  DESTINATION "${KEL_CMAKE_DIR}" COMPONENT kel_development)

# The gdb extension with the reader's package beside it, and the source that kel::gdb compiles
# into a consumer's program.
kel_reader_place(kel_gdb.py DESTINATION "${KEL_GDB_INSTALL_DIR}" COMPONENT kel_development)
install(FILES "${PROJECT_SOURCE_DIR}/tools/gdb/GdbScripts.cpp"
  DESTINATION "${KEL_GDB_INSTALL_DIR}" COMPONENT kel_development)

# For an install into /usr (the Debian packages' prefix), files in gdb's own auto-load
# directory, which gdb trusts with no flag: it runs <dir><file>-gdb.py whenever it reads
# <file>. One loads the extension for the installed kel-demo; in a shared build one more loads
# it for every program linked to libkel_threadpool. Other prefixes keep the route of the
# program's .debug_gdb_scripts, which needs the program's directory on gdb's safe path.
function(kel_install_gdb_auto_load target directory component trust_objfile)
  set(KEL_GDB_EXTENSION "${CMAKE_INSTALL_PREFIX}/${KEL_GDB_INSTALL_DIR}/kel_gdb.py")
  set(KEL_GDB_OBJFILE "${directory}/$<TARGET_FILE_NAME:${target}>")
  set(KEL_GDB_TRUST_OBJFILE ${trust_objfile})
  set(script "${PROJECT_BINARY_DIR}/gdb-auto-load/$<TARGET_FILE_NAME:${target}>-gdb.py")
  configure_file("${PROJECT_SOURCE_DIR}/tools/gdb/auto-load.py.in"
    "${PROJECT_BINARY_DIR}/gdb-auto-load/${target}.in" @ONLY)
  file(GENERATE OUTPUT "${script}" INPUT "${PROJECT_BINARY_DIR}/gdb-auto-load/${target}.in")
  install(FILES "${script}" COMPONENT ${component}
    DESTINATION "${CMAKE_INSTALL_DATADIR}/gdb/auto-load${directory}")
endfunction()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  if(TARGET kel-demo)
    kel_install_gdb_auto_load(kel-demo "${CMAKE_INSTALL_FULL_BINDIR}" kel_demo True)
  endif()
  if(BUILD_SHARED_LIBS)
    kel_install_gdb_auto_load(kel_threadpool "${CMAKE_INSTALL_FULL_LIBDIR}"
      kel_threadpool_runtime False)
  endif()
endif()

# The licence, where Debian looks for it.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
  RENAME copyright COMPONENT kel_license)

# kel-demo's manual page, compressed as a distribution has it (gzip -9n: no name, no time).
if(TARGET kel-demo)
  set(kel_man_page "${PROJECT_BINARY_DIR}/man/kel-demo.1.gz")
  add_custom_command(OUTPUT "${kel_man_page}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh "${PROJECT_SOURCE_DIR}/app/kel-demo.1"
      "${kel_man_page}"
    DEPENDS "${PROJECT_SOURCE_DIR}/app/kel-demo.1"
    COMMENT "Compressing the manual page kel-demo(1)" VERBATIM)
  add_custom_target(kel_man_page ALL DEPENDS "${kel_man_page}")
  install(FILES "${kel_man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT kel_demo)
endif()
