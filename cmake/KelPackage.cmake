# SPDX-License-Identifier: MIT
# The Debian packages of the install (cpack -G DEB), one per install component:
#   static build (the default)   libkel-dev, kel-demo
#   BUILD_SHARED_LIBS=ON         libkel-exceptions1, libkel-threadpool1 (named after the
#                                libraries' SONAMEs), libkel-dev, kel-demo
# libkel-dev holds the headers, the archives or the unversioned .so links, the CMake package,
# the pkg-config modules and the gdb extension. Dependencies on the system's libraries (Boost's
# runtime, libstdc++, libc) come from dpkg-shlibdeps, those between kel's own packages from the
# components' dependencies as exact versions; the runtime packages carry shlibs files.
#
# `make package` builds them in a build directory of their own, configured for the prefix
# /usr with cmake/DebianBuild.cmake (hardening flags, prefix maps), so that the libraries land
# in the multiarch directory and two builds of one commit give the same bytes. Each package
# gets the copyright file (DEP-5) and the changelog Debian asks for, and, where Debian's rule
# does not fit, a lintian override that says why (cmake/debian/).
#
# Included into another project (add_subdirectory with KEL_INSTALL on), kel leaves the
# packaging to that project.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# The release archive (target dist, make dist): the committed state, HEAD, as
# kel-<version>.tar.gz in the build directory, with its SHA-256 printed and written beside it
# (kel-<version>.tar.gz.sha256), for FetchContent's URL and URL_HASH. git archive takes every
# time from the commit and gzip writes no name or time, so the same commit gives the same bytes.
find_package(Git QUIET)
if(GIT_FOUND)
  set(kel_archive "kel-${PROJECT_VERSION}.tar.gz")
  add_custom_target(dist
    COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" archive --format=tar.gz
      "--prefix=kel-${PROJECT_VERSION}/" --output "${PROJECT_BINARY_DIR}/${kel_archive}" HEAD
    COMMAND sh -c "sha256sum \"$0\" | tee \"$0.sha256\"" "${kel_archive}"
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
    COMMENT "The release archive ${kel_archive} of HEAD, and its SHA-256" VERBATIM)
endif()

set(KEL_PACKAGE_MAINTAINER "The kel developers <kel@example.org>" CACHE STRING
  "Maintainer of the Debian packages: a name and an address, as in \"Name <user@host>\"")

set(kel_debian_dir "${PROJECT_SOURCE_DIR}/cmake/debian")
set(kel_debian_binary_dir "${PROJECT_BINARY_DIR}/debian")

# The packages, by component; the runtime ones in a shared build only.
set(kel_package_kel_development libkel-dev)
set(kel_package_kel_demo kel-demo)
set(kel_package_components kel_development kel_demo)
if(BUILD_SHARED_LIBS)
  foreach(kel_library IN ITEMS exceptions threadpool)
    # Debian's name for the SONAME libkel_<name>.so.<major>: no underscores in package names.
    set(kel_package_kel_${kel_library}_runtime libkel-${kel_library}${PROJECT_VERSION_MAJOR})
    list(APPEND kel_package_components kel_${kel_library}_runtime)
  endforeach()
endif()

# The Debian changelog, for a native package usr/share/doc/<package>/changelog.gz. Its newest
# entry must be this version.
configure_file("${kel_debian_dir}/changelog.in" "${kel_debian_binary_dir}/changelog" @ONLY)
file(STRINGS "${kel_debian_binary_dir}/changelog" kel_changelog_head LIMIT_COUNT 1)
if(NOT kel_changelog_head MATCHES "^kel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog.in begins with '${kel_changelog_head}': its "
    "newest entry must be kel (${PROJECT_VERSION}), the project's version")
endif()
set(kel_changelog_gz "${kel_debian_binary_dir}/changelog.gz")
add_custom_command(OUTPUT "${kel_changelog_gz}"
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh "${kel_debian_binary_dir}/changelog"
    "${kel_changelog_gz}"
  DEPENDS "${kel_debian_binary_dir}/changelog"
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(kel_debian_changelog ALL DEPENDS "${kel_changelog_gz}")

# Each package's own files, installed only when cpack asks for its component (EXCLUDE_FROM_ALL):
# a plain install has none of them.
foreach(kel_component IN LISTS kel_package_components)
  set(kel_package ${kel_package_${kel_component}})
  install(FILES "${kel_debian_dir}/copyright" "${kel_changelog_gz}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${kel_package}"
    COMPONENT ${kel_component} EXCLUDE_FROM_ALL)
  set(kel_overrides "${kel_debian_dir}/${kel_package}.lintian-overrides")
  if(NOT EXISTS "${kel_overrides}")
    string(REGEX REPLACE "[0-9]+$" "N" kel_generic_name "${kel_package}")
    set(kel_overrides "${kel_debian_dir}/${kel_generic_name}.lintian-overrides")
  endif()
  if(EXISTS "${kel_overrides}")
    install(FILES "${kel_overrides}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
      RENAME ${kel_package} COMPONENT ${kel_component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kel)
set(CPACK_PACKAGE_VENDOR "The kel developers")
set(CPACK_PACKAGE_CONTACT "${KEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEL_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${kel_package_components})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The demo's image is what it is for, and must carry symbols: nothing is stripped (see the
# lintian overrides).
set(CPACK_STRIP_FILES OFF)

# Descriptions: a synopsis line, then paragraphs of lines that apt shows as they are; CPack
# indents every line by one space, and "." is an empty line.
set(kel_about_libraries "kel is a pair of small C++17 libraries for Linux. kel::exceptions
gives exceptions that carry a chain of records (message, source file, line,
kind) from the first cause to the last report. kel::threadpool gives thread
objects with a process-wide id and cooperative stop, and a thread pool with
a limit on the threads that run at once, on Boost.Thread.")

set(CPACK_DEBIAN_KEL_DEVELOPMENT_PACKAGE_NAME libkel-dev)
set(CPACK_DEBIAN_KEL_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_KEL_DEVELOPMENT_DESCRIPTION "exception chains and a bounded thread pool for C++ - development files
${kel_about_libraries}
.
This package holds the headers, the libraries to link, the CMake package
(find_package(kel)), the pkg-config modules kel-exceptions and
kel-threadpool, and the gdb extension that prints kel's pools, thread
objects and exceptions.")
# The headers include Boost's (Thread, Date_Time, Function, Bind, Smart_Ptr, Utility), and
# linking kel::threadpool needs Boost.Thread's library.
set(CPACK_DEBIAN_KEL_DEVELOPMENT_PACKAGE_DEPENDS
  "libboost-dev (>= 1.74), libboost-thread-dev (>= 1.74), libboost-date-time-dev (>= 1.74)")
set(CPACK_DEBIAN_KEL_DEVELOPMENT_PACKAGE_SUGGESTS "gdb, lldb-16")

set(CPACK_DEBIAN_KEL_DEMO_PACKAGE_NAME kel-demo)
set(CPACK_DEBIAN_KEL_DEMO_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_KEL_DEMO_DESCRIPTION "program that aborts on purpose to leave a core image of a thread pool
kel-demo runs ten counting threads in a pool of the kel libraries and, about
one second in, ends by abort() on purpose, so that the system writes a core
image of a process whose pool is in full swing. The program carries its
symbols, so that the image can be read in gdb; with the gdb extension of
libkel-dev, gdb also prints the pool and its threads, and lldb 16 does with
the commands this package holds in /usr/share/kel/lldb.")
set(CPACK_DEBIAN_KEL_DEMO_PACKAGE_SUGGESTS "gdb, lldb-16, libkel-dev")

if(BUILD_SHARED_LIBS)
  # Where dpkg-shlibdeps finds kel's own libraries: the packages' programs and libraries carry
  # no RPATH, since /usr/lib/<multiarch> needs none.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
  foreach(kel_target IN ITEMS kel_exceptions kel_threadpool)
    get_target_property(kel_output_dir ${kel_target} BINARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${kel_output_dir}")
  endforeach()
  set(CPACK_COMPONENT_KEL_DEVELOPMENT_DEPENDS kel_exceptions_runtime kel_threadpool_runtime)
  set(CPACK_COMPONENT_KEL_DEMO_DEPENDS kel_threadpool_runtime)
  set(CPACK_COMPONENT_KEL_THREADPOOL_RUNTIME_DEPENDS kel_exceptions_runtime)
  set(kel_runtime_text_exceptions "exception chains (kel::exceptions)")
  set(kel_runtime_text_threadpool "thread objects and a bounded thread pool (kel::threadpool)")
  foreach(kel_library IN ITEMS exceptions threadpool)
    string(TOUPPER "KEL_${kel_library}_RUNTIME" kel_upper)
    set(CPACK_DEBIAN_${kel_upper}_PACKAGE_NAME ${kel_package_kel_${kel_library}_runtime})
    set(CPACK_DEBIAN_${kel_upper}_PACKAGE_SECTION libs)
    set(CPACK_COMPONENT_${kel_upper}_DESCRIPTION "C++ library for ${kel_runtime_text_${kel_library}}
${kel_about_libraries}
.
This package holds the shared library libkel_${kel_library}.")
  endforeach()
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebianLdconfigTrigger.cmake")
endif()

# CPack puts the summary in front of each component's description unless it is CPack's own
# default; each component's first line is its summary here.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")

include(CPack)
