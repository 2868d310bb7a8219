# SPDX-License-Identifier: MIT
# Helpers shared by the project's own targets. None of them adds a usage requirement to an
# installed target: nothing here reaches a consumer's flags.

# Warnings for one of our targets; errors too when KEL_WERROR is on.
function(kel_enable_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    $<$<BOOL:${KEL_WERROR}>:-Werror>)
endfunction()

# The sanitizers named in KEL_SANITIZERS, for one of our targets.
function(kel_enable_sanitizers target)
  if(KEL_SANITIZERS)
    list(JOIN KEL_SANITIZERS "," sanitizers)
    target_compile_options(${target} PRIVATE -fsanitize=${sanitizers} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${sanitizers})
    # GCC's instrumentation makes -Wmaybe-uninitialized report values that are set (seen in
    # libstdc++'s <regex> under address sanitizing); the plain builds keep the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# kel_add_test(NAME SOURCES... [LIBRARIES ...] [TIMEOUT seconds] [LABELS ...])
# One test executable, its tests registered with ctest, each under a timeout so that a
# deadlock fails the run instead of hanging it. LABELS go on every test of the executable.
# In the valgrind build (KEL_VALGRIND) the executable is one test, run whole under each tool
# (cmake/KelMemcheck.cmake picks its cases through GTEST_FILTER): valgrind's start-up, paid
# once per process, would otherwise cost more than most cases.
option(KEL_VALGRIND "Register each test executable as one test, for valgrind" OFF)
function(kel_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "SOURCES;LIBRARIES;LABELS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  add_executable(${name} ${arg_SOURCES} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main)
  kel_enable_warnings(${name})
  kel_enable_sanitizers(${name})
  if(KEL_VALGRIND)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800 LABELS "${arg_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT ${arg_TIMEOUT})
    # The labels go on in a script of their own that ctest reads after the discovered tests:
    # through gtest_discover_tests' PROPERTIES a list of labels would be split into separate
    # arguments, and only its first element kept as the label.
    if(arg_LABELS)
      set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
      file(WRITE "${script}" "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${arg_LABELS}]==])\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
  endif()
endfunction()

# What makes one of the kel libraries fit for use outside this tree:
# - position-independent code, so that a consumer's shared library can link the static
#   archives (-DCMAKE_POSITION_INDEPENDENT_CODE=OFF turns it off);
# - the postfix "d" on Debug builds, so that a Debug and a Release install share one prefix
#   (CMAKE_DEBUG_POSTFIX, when set, is used instead);
# - the library version, and for shared builds an install RPATH of $ORIGIN, so that one
#   installed kel library finds the other wherever the prefix is;
# - __FILE__ mapped from the source root to "KELVORN", so that the library's own records read
#   KELVORN/Libraries/... whatever the checkout is called; debug information keeps the real
#   paths, so that debuggers find the sources;
# - for a shared library, kel's interface only: symbols hidden unless marked KEL_API, and a
#   version script (kel.map.in) that exports kel::* alone, under the version node KEL_<major>
#   (KEL_1 for 1.x), so that a program names the major version it was linked with. A static
#   build keeps its symbols as they are, so its users see no change.
function(kel_library_properties target export_name)
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  if(NOT DEFINED CMAKE_DEBUG_POSTFIX)
    set_target_properties(${target} PROPERTIES DEBUG_POSTFIX d)
  endif()
  kel_set_install_rpath(${target} "${CMAKE_INSTALL_LIBDIR}")
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}=KELVORN")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(version_script "${PROJECT_BINARY_DIR}/kel.map")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/kel.map.in" "${version_script}" @ONLY)
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      LINK_DEPENDS "${version_script}")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${version_script}")
  endif()
endfunction()

# For shared builds: an installed program or library under `install_dir` (relative to the
# prefix) finds the kel libraries in the libdir through an RPATH relative to itself, so that
# the installed tree works from any prefix. A CMAKE_INSTALL_RPATH of the user's wins. A libdir
# that the dynamic loader searches anyway (/usr/lib/<multiarch> for the prefix /usr, as in the
# Debian packages) needs no RPATH, and gets none.
function(kel_set_install_rpath target install_dir)
  if(NOT BUILD_SHARED_LIBS OR DEFINED CMAKE_INSTALL_RPATH)
    return()
  endif()
  if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES
      OR "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    return()
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${install_dir}")
    set(rpath "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH to_libdir "/${install_dir}" "/${CMAKE_INSTALL_LIBDIR}")
    if(to_libdir STREQUAL "")
      set(rpath "$ORIGIN")
    else()
      set(rpath "$ORIGIN/${to_libdir}")
    endif()
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()
