# SPDX-License-Identifier: MIT
# The Debian package of the install: `make package` (cpack -G DEB in the build directory).
# It holds what `cmake --install` puts under the prefix /usr: headers, libraries, the CMake
# package, the pkg-config modules, the gdb extension and kel-demo, with the licence as its
# copyright file. Every path in the CMake package and the pkg-config modules is relative to
# the tree, so the package also serves when unpacked elsewhere (dpkg-deb -x kel.deb DIR, then
# CMAKE_PREFIX_PATH=DIR/usr or PKG_CONFIG_PATH=DIR/usr/lib/pkgconfig).
# Included into another project (add_subdirectory with KEL_INSTALL on), kel leaves the
# packaging to that project.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kel)
set(CPACK_PACKAGE_VENDOR "The kel developers")
set(CPACK_PACKAGE_CONTACT "The kel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "kel::exceptions (exception chains), kel::threadpool (thread \
objects and a bounded thread pool on Boost.Thread) with their headers, CMake \
package and pkg-config modules; the gdb extension for their types; and kel-demo, which aborts \
on purpose to leave a core image.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The headers include Boost's (Thread, Date_Time, Function, Bind, Smart_Ptr, Utility) and the
# archives need Boost.Thread's library at link time; kel-demo's run-time libraries are added
# by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libboost-dev (>= 1.74), libboost-thread-dev (>= 1.74), libboost-date-time-dev (>= 1.74)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
