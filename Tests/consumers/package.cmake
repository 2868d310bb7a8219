# SPDX-License-Identifier: MIT
# The Debian packages as `make package` builds them: kel configured by cmake/DebianBuild.cmake
# (prefix /usr) in a build of its own, static and shared, then cpack. dpkg-deb shows what each
# package declares and holds: the libraries and pkg-config modules in the multiarch directory,
# one runtime package per shared library with its shlibs file and ldconfig trigger, the
# dependencies between them as exact versions, Boost's runtime found by dpkg-shlibdeps. Unpacked
# together into a scratch directory (not installed), a /usr-like tree, they serve find_package
# and pkg-config from there.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE multiarch
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT multiarch)
  message(FATAL_ERROR "dpkg-architecture names no multiarch directory (dpkg-dev is needed)")
endif()
set(libdir "usr/lib/${multiarch}")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
  OUTPUT_STRIP_TRAILING_WHITESPACE)

# Fields of <package> that must match the regular expressions given.
function(kel_expect_fields package)
  kel_run("dpkg-deb --field ${package}" COMMAND "${KEL_DPKG_DEB}" --field "${package}"
    OUTPUT_VARIABLE fields)
  kel_expect_matches("the fields of ${package}" "${fields}" ${ARGN})
endfunction()
# Members of <package>: "+path" must be in it, "-regex" must match none.
function(kel_expect_contents package)
  kel_run("dpkg-deb --contents ${package}" COMMAND "${KEL_DPKG_DEB}" --contents "${package}"
    OUTPUT_VARIABLE contents)
  foreach(item IN LISTS ARGN)
    string(SUBSTRING "${item}" 1 -1 path)
    if(item MATCHES "^\\+")
      kel_regex_escape(path "${path}")
      kel_expect_matches("the contents of ${package}" "${contents}" " \\./${path}( -> [^\n]*)?\n")
    elseif("${contents}" MATCHES "${path}")
      message(FATAL_ERROR "${package} holds '${CMAKE_MATCH_0}', and should not:\n${contents}")
    endif()
  endforeach()
endfunction()

foreach(kind IN ITEMS static shared)
  message(STATUS "case: ${kind}")
  set(build "${KEL_WORK_DIR}/${kind}")
  set(shared OFF)
  if(kind STREQUAL "shared")
    set(shared ON)
  endif()
  kel_configure("${KEL_SOURCE_DIR}" "${build}" ARGS -C "${KEL_SOURCE_DIR}/cmake/DebianBuild.cmake"
    "-DBUILD_SHARED_LIBS=${shared}")
  kel_build("${build}")
  kel_run("cpack (${kind})" COMMAND "${KEL_CPACK}" -G DEB WORKING_DIRECTORY "${build}")
  file(GLOB packages RELATIVE "${build}" "${build}/*.deb")
  list(SORT packages)
  set(expected kel-demo libkel-dev)
  if(shared)
    list(APPEND expected libkel-exceptions1 libkel-threadpool1)
  endif()
  list(TRANSFORM expected REPLACE ".+" "\\0_${KEL_VERSION}_${architecture}.deb")
  if(NOT packages STREQUAL expected)
    message(FATAL_ERROR "cpack made '${packages}', not '${expected}'")
  endif()
  foreach(package IN LISTS packages)
    string(REGEX REPLACE "_.*" "" name "${package}")
    set(path_${name} "${build}/${package}")
    kel_expect_fields("${build}/${package}" "Package: ${name}\n" "Version: ${KEL_VERSION}\n"
      "Maintainer: [^\n]+ <[^@\n]+@[^>\n]+>\n" "Source: kel\n")
    kel_expect_contents("${build}/${package}" "+usr/share/doc/${name}/copyright"
      "+usr/share/doc/${name}/changelog.gz")
  endforeach()

  kel_expect_fields("${path_libkel-dev}" "Section: libdevel\n"
    "Depends: [^\n]*libboost-thread-dev \\(>= 1\\.74\\)" "Depends: [^\n]*libboost-dev \\(>= 1\\.74\\)"
    "Depends: [^\n]*libboost-date-time-dev")
  kel_expect_contents("${path_libkel-dev}" +usr/include/kel/Exceptions.hpp
    +usr/include/kel/Export.hpp +usr/include/kel/Version.hpp
    +usr/include/kel/thread/BoostThreadPool.hpp +usr/include/kel/thread/detail/Task.hpp
    +usr/include/kel/thread/detail/Pause.hpp +${libdir}/cmake/kel/kelConfig.cmake
    +${libdir}/pkgconfig/kel-threadpool.pc +usr/share/kel/gdb/kel_gdb.py
    +usr/share/kel/gdb/kel_reader/model.py +usr/share/kel/gdb/kel_reader/gdb_frontend.py
    "-\\./usr/lib/(lib|pkgconfig|cmake)" "-\\./[^ \n]*\\.so\\.[0-9]")
  kel_expect_fields("${path_kel-demo}" "Depends: [^\n]*libc6")
  kel_expect_contents("${path_kel-demo}" +usr/bin/kel-demo +usr/share/man/man1/kel-demo.1.gz
    +usr/share/lintian/overrides/kel-demo +usr/share/kel/lldb/kel_lldb.py
    +usr/share/kel/lldb/kel_reader/model.py +usr/share/kel/lldb/kel_reader/lldb_frontend.py
    "-/lib/")
  if(shared)
    kel_expect_contents("${path_libkel-dev}" +${libdir}/libkel_exceptions.so
      +${libdir}/libkel_threadpool.so "-\\.a\n")
    kel_expect_fields("${path_libkel-dev}"
      "Depends: [^\n]*libkel-exceptions1 \\(= ${KEL_VERSION}\\)"
      "Depends: [^\n]*libkel-threadpool1 \\(= ${KEL_VERSION}\\)")
    kel_expect_fields("${path_kel-demo}" "Depends: [^\n]*libkel-threadpool1 \\(= ${KEL_VERSION}\\)")
    kel_expect_fields("${path_libkel-threadpool1}" "Section: libs\n"
      "Depends: [^\n]*libkel-exceptions1 \\(= ${KEL_VERSION}\\)" "Depends: [^\n]*libboost-thread1")
    foreach(library IN ITEMS exceptions threadpool)
      set(package "${path_libkel-${library}1}")
      kel_expect_contents("${package}" "+${libdir}/libkel_${library}.so.1"
        "+${libdir}/libkel_${library}.so.${KEL_VERSION}" "-include/" "-\\.so\n")
      set(control "${KEL_WORK_DIR}/control-${library}")
      kel_run("dpkg-deb --control" COMMAND "${KEL_DPKG_DEB}" --control "${package}" "${control}")
      file(READ "${control}/shlibs" shlibs)
      kel_expect_matches("the shlibs file of ${package}" "${shlibs}"
        "^libkel_${library} 1 libkel-${library}1 \\(>= ${KEL_VERSION}\\)")
      file(READ "${control}/triggers" triggers)
      kel_expect_matches("the triggers file of ${package}" "${triggers}" "^activate-noawait ldconfig\n")
      if(EXISTS "${control}/postinst" OR EXISTS "${control}/postrm")
        message(FATAL_ERROR "${package} has maintainer scripts; the ldconfig trigger serves")
      endif()
    endforeach()
  else()
    kel_expect_contents("${path_libkel-dev}" +${libdir}/libkel_exceptions.a
      +${libdir}/libkel_threadpool.a)
  endif()

  set(tree "${KEL_WORK_DIR}/unpacked-${kind}")
  foreach(package IN LISTS packages)
    kel_run("dpkg-deb --extract" COMMAND "${KEL_DPKG_DEB}" --extract "${build}/${package}" "${tree}")
  endforeach()
  file(READ "${tree}/usr/share/doc/libkel-dev/copyright" copyright)
  kel_expect_matches("the copyright file" "${copyright}"
    "^Format: https://www\\.debian\\.org/doc/packaging-manuals/copyright-format/1\\.0/\n"
    "\nFiles: \\*\n" "\nLicense: Expat\n")
  # The unpacked libraries are not where the loader looks.
  set(ENV{LD_LIBRARY_PATH} "${tree}/${libdir}")
  kel_check_consumer("${KEL_WORK_DIR}/consumer-${kind}" "-DCMAKE_PREFIX_PATH=${tree}/usr")
  set(ENV{PKG_CONFIG_LIBDIR} "${tree}/${libdir}/pkgconfig")
  kel_run("pkg-config on the unpacked package" COMMAND "${KEL_PKG_CONFIG}" --cflags --libs
    kel-threadpool OUTPUT_VARIABLE flags)
  # pkg-config escapes a space in a path with a backslash, as a shell reads it.
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(flag IN ITEMS "-I${tree}/${libdir}/pkgconfig/../../../include"
      "-L${tree}/${libdir}/pkgconfig/../../../lib/${multiarch}")
    list(FIND flags "${flag}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "pkg-config's flags have no ${flag}: ${flags}")
    endif()
  endforeach()
  unset(ENV{LD_LIBRARY_PATH})
  unset(ENV{PKG_CONFIG_LIBDIR})
endforeach()
