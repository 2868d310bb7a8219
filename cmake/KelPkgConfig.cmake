# SPDX-License-Identifier: MIT
# pkg-config modules for builds without CMake: kel-exceptions and kel-threadpool (which
# requires kel-exceptions and names Boost.Thread and the thread library), installed under
# <libdir>/pkgconfig. Their prefix is found from the module's own place (${pcfiledir}), so
# that a moved or unpacked tree still serves them.
#
# pkg-config knows no build configurations: each install writes the modules for the
# configuration it installs (a Debug install names the libraries with their postfix, e.g.
# -lkel_exceptionsd), so in a prefix that holds several configurations they describe the one
# installed last. The CMake package serves every installed configuration.

set(KEL_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# A directory of the install as pkg-config should name it: relative to ${prefix} when it is
# relative to the install prefix.
function(kel_pkg_config_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# -I and -L options for Boost, when it lies outside the compiler's own search paths.
function(kel_pkg_config_boost_flags cflags_out libs_out)
  set(cflags "")
  set(libs "")
  get_target_property(include_dirs Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir IN LISTS include_dirs)
    if(dir AND NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
      string(APPEND cflags " -I${dir}")
    endif()
  endforeach()
  get_target_property(library Boost::thread LOCATION)
  if(library)
    get_filename_component(library_dir "${library}" DIRECTORY)
    if(NOT library_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      string(APPEND libs " -L${library_dir}")
    endif()
  endif()
  set(${cflags_out} "${cflags}" PARENT_SCOPE)
  set(${libs_out} "${libs}" PARENT_SCOPE)
endfunction()

# kel_pkg_config_module(NAME TARGET DESCRIPTION [REQUIRES ...] [CFLAGS ...] [LIBS ...])
function(kel_pkg_config_module name target description)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "REQUIRES;CFLAGS;LIBS" "")
  if(IS_ABSOLUTE "${KEL_PKGCONFIG_DIR}")
    set(prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH to_prefix "/${KEL_PKGCONFIG_DIR}" "/")
    string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
    set(prefix "\${pcfiledir}/${to_prefix}")
  endif()
  kel_pkg_config_dir(libdir "${CMAKE_INSTALL_LIBDIR}")
  kel_pkg_config_dir(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  set(requires "")
  if(arg_REQUIRES)
    set(requires "Requires: ${arg_REQUIRES}\n")
  endif()
  set(output "${PROJECT_BINARY_DIR}/pkgconfig/$<CONFIG>/${name}.pc")
  file(GENERATE OUTPUT "${output}" CONTENT "\
prefix=${prefix}
libdir=${libdir}
includedir=${includedir}

Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
${requires}Cflags: -I\${includedir}${arg_CFLAGS}
Libs: -L\${libdir} -l$<TARGET_FILE_BASE_NAME:${target}>${arg_LIBS}
")
  install(FILES "${output}" DESTINATION "${KEL_PKGCONFIG_DIR}" COMPONENT kel_development)
endfunction()

kel_pkg_config_boost_flags(kel_boost_cflags kel_boost_libs)
kel_pkg_config_module(kel-exceptions kel_exceptions
  "kel::Exception: exception chains whose records name message, source file, line and kind")
kel_pkg_config_module(kel-threadpool kel_threadpool
  "kel thread objects and a bounded thread pool on Boost.Thread"
  REQUIRES kel-exceptions
  CFLAGS "${kel_boost_cflags} -pthread"
  LIBS "${kel_boost_libs} -lboost_thread -pthread")
