# SPDX-License-Identifier: MIT
# Initial cache for the build of the Debian packages (make package):
#   cmake -C cmake/DebianBuild.cmake -S . -B build-package [-DBUILD_SHARED_LIBS=ON]
# - the prefix /usr, so that GNUInstallDirs puts the libraries and the pkg-config modules in
#   the multiarch directory (lib/x86_64-linux-gnu);
# - the hardening flags of a distribution's build: fortified functions, the strong stack
#   protector, format checks, a read-only relocation table bound at start (PIE is the
#   compiler's default on Debian, and CMAKE_POSITION_INDEPENDENT_CODE asks for it anyway);
# - prefix maps, so that neither the debug information nor a macro holds the source or the
#   build directory: two builds of one commit in two directories give the same bytes (the
#   libraries' own records read KELVORN/..., as in every build);
# - no tests: the package is built from a tree that was tested.
# The developer build (build/) keeps real paths in its debug information, so that gdb there
# finds the sources.
set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type")
set(CMAKE_POSITION_INDEPENDENT_CODE ON CACHE BOOL "Position-independent code")
set(KEL_BUILD_TESTS OFF CACHE BOOL "Build the tests")
# No RPATH into the build tree: the install would cut it out of the dynamic section but leave
# its text behind in the string table, and with it the build directory.
set(CMAKE_SKIP_BUILD_RPATH ON CACHE BOOL "No RPATH in the build tree")

get_filename_component(kel_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# Debug information and macros are mapped apart: the macros' map of the sources must agree with
# the one the libraries set themselves (KELVORN), or the compilers would pick one by the order
# of the options (GCC and Clang pick differently). The build directory comes after the sources,
# so that GCC names a build inside the sources "build". The flags reach a shell as they are
# written, so each map is quoted: a directory with a space in its path stays one argument.
set(kel_prefix_maps "\"-fdebug-prefix-map=${kel_source_dir}=.\" \
\"-fdebug-prefix-map=${CMAKE_BINARY_DIR}=build\" \
\"-fmacro-prefix-map=${kel_source_dir}=KELVORN\" \
\"-fmacro-prefix-map=${CMAKE_BINARY_DIR}=build\"")
set(CMAKE_CXX_FLAGS "-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security ${kel_prefix_maps}"
  CACHE STRING "Flags of the C++ compiler")
set(kel_link_flags "-Wl,-z,relro,-z,now")
set(CMAKE_EXE_LINKER_FLAGS "${kel_link_flags} -pie" CACHE STRING "Flags for linking programs")
set(CMAKE_SHARED_LINKER_FLAGS "${kel_link_flags}" CACHE STRING "Flags for linking shared libraries")
