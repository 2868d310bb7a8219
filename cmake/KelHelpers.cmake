# Helpers shared by the project's own targets. Nothing here reaches an installed package.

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
function(kel_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "SOURCES;LIBRARIES;LABELS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  add_executable(${name} ${arg_SOURCES} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main)
  kel_enable_warnings(${name})
  kel_enable_sanitizers(${name})
  set(labels)
  if(arg_LABELS)
    set(labels LABELS "${arg_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${arg_TIMEOUT} ${labels})
endfunction()
