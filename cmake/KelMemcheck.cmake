# SPDX-License-Identifier: MIT
# The library tests under valgrind's memcheck and DRD, through CTest's memory checking:
#   ctest -V -S cmake/KelMemcheck.cmake [-DKEL_BUILD_DIR=build-valgrind]
#         [-DKEL_TOOLS=memcheck|drd] [-DKEL_JOBS=2]
# on the -O0 build of the `valgrind` preset, where each test program is one test (KEL_VALGRIND),
# and where this run is itself the test kel_valgrind, which the workflow preset valgrind runs
# (make valgrind); KEL_JOBS defaults to CTEST_PARALLEL_LEVEL of the environment, else 2. Every
# error valgrind reports fails its test (--error-exitcode), and any failed test fails the run.
#
# Left out: the demo's tests and the core images (label core), and the death tests (*DeathTest*,
# and ExceptionHandlerTest, which forks its own dying child): their child ends by abort, which
# is the point of those tests, and a forked child under memcheck reports the parent's threads
# as leaked; the sanitizer builds run them. DRD also leaves out the pool test that creates 2000
# threads from 8 callers at once, which alone takes DRD a minute; memcheck runs it, and the
# stress test puts the same kind of load, smaller, under DRD. DRD leaves out the held-up
# hand-over too: there the body reads its object's handle after an acquire load of the handle's
# state, an ordering of C++ atomics that DRD does not see, so it reports the read as a conflict;
# ThreadSanitizer, which sees it, runs that test. For the same reason DRD leaves out the tests
# of jobs' futures (those of BoostThreadPoolTaskTest.cpp: the jobs' own, the workers' and the
# idle time's; the joins refused on threads of the pool; the soak of jobs): libstdc++'s
# std::future waits for its result on an atomic and a futex, so DRD reports every read of a
# result as a conflict with the job that wrote it; memcheck and ThreadSanitizer run them. The stress and model tests run
# small: KEL_STRESS_SCALE and KEL_MODEL_SEQUENCES in the environment override the sizes below.
cmake_minimum_required(VERSION 3.25)

get_filename_component(CTEST_SOURCE_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT KEL_BUILD_DIR)
  set(KEL_BUILD_DIR build-valgrind)
endif()
get_filename_component(CTEST_BINARY_DIRECTORY "${KEL_BUILD_DIR}" ABSOLUTE
  BASE_DIR "${CTEST_SOURCE_DIRECTORY}")
if(NOT EXISTS "${CTEST_BINARY_DIRECTORY}/CTestTestfile.cmake")
  message(FATAL_ERROR "no test build in ${CTEST_BINARY_DIRECTORY} "
    "(cmake --preset valgrind && cmake --build --preset valgrind)")
endif()
if(NOT KEL_TOOLS)
  set(KEL_TOOLS memcheck drd)
endif()
if(NOT KEL_JOBS)
  set(KEL_JOBS "$ENV{CTEST_PARALLEL_LEVEL}")
endif()
if(NOT KEL_JOBS)
  set(KEL_JOBS 2)
endif()
if(NOT DEFINED ENV{KEL_STRESS_SCALE})
  set(ENV{KEL_STRESS_SCALE} 0.005)
endif()
if(NOT DEFINED ENV{KEL_MODEL_SEQUENCES})
  set(ENV{KEL_MODEL_SEQUENCES} 4)
endif()

find_program(CTEST_MEMORYCHECK_COMMAND valgrind REQUIRED)
set(CTEST_MEMORYCHECK_TYPE Valgrind)
set(CTEST_MEMORYCHECK_SUPPRESSIONS_FILE "${CTEST_SOURCE_DIRECTORY}/scripts/valgrind/boost.supp")
set(common --error-exitcode=99 --num-callers=30 --quiet)
set(options_memcheck --tool=memcheck --leak-check=full
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
  --track-origins=yes)
# Notifying a condition variable after unlocking its mutex is correct (the tests' Gate does so,
# to wake waiters without making them wait for the lock). DRD forgets a thread's accesses as
# soon as it has been joined (--join-list-vol=0): with the default, which keeps those of the
# last 10 joined threads, DRD now and then reports in the pool stress test two accesses that
# both hold one mutex as a conflict (in about 3 runs of 100, from the old release's code as
# well), where thousands of threads come and go. What that costs is a race between a joined
# thread's last accesses and a third thread, which ThreadSanitizer still sees.
set(options_drd --tool=drd --report-signal-unlocked=no --join-list-vol=0)
set(filter_memcheck "-*DeathTest*:ExceptionHandlerTest.*")
set(filter_drd "${filter_memcheck}:BoostThreadPoolTest.ManyThreadsAddingAtOnceRunEveryObjectOnce:BoostThreadTest.HeldUpHandOverPausesUntilTheHandleIsStored:BoostThreadPoolTaskTest.*")
string(APPEND filter_drd ":*BoostThreadPoolWorker*:*BoostThreadPoolIdle*:*BoostThreadPoolJobEndTest.*"
  ":*BoostThreadPoolShutdownTest.*:*BoostThreadPoolJoinFromWithinTest.*:PoolSoakTest.*")

set(CTEST_SITE kel)
set(CTEST_BUILD_NAME valgrind)
ctest_start(Experimental QUIET)
set(failed)
foreach(tool IN LISTS KEL_TOOLS)
  if(NOT DEFINED options_${tool})
    message(FATAL_ERROR "no valgrind tool '${tool}' here (memcheck, drd)")
  endif()
  list(JOIN common " " CTEST_MEMORYCHECK_COMMAND_OPTIONS)
  list(JOIN options_${tool} " " tool_options)
  string(APPEND CTEST_MEMORYCHECK_COMMAND_OPTIONS " ${tool_options}")
  message(STATUS "valgrind ${tool}: ${CTEST_MEMORYCHECK_COMMAND_OPTIONS}")
  set(ENV{GTEST_FILTER} "${filter_${tool}}")
  ctest_memcheck(EXCLUDE_LABEL "core|valgrind" PARALLEL_LEVEL ${KEL_JOBS}
    RETURN_VALUE result DEFECT_COUNT defects CAPTURE_CMAKE_ERROR error)
  if(NOT result EQUAL 0 OR NOT defects EQUAL 0 OR NOT error EQUAL 0)
    list(APPEND failed ${tool})
    # valgrind writes its reports into a log per test; those of the failed tests are shown.
    file(GLOB failed_lists "${CTEST_BINARY_DIRECTORY}/Testing/Temporary/LastTestsFailed*.log")
    file(STRINGS "${failed_lists}" failed_tests)
    foreach(test IN LISTS failed_tests)
      string(REGEX REPLACE ":.*" "" number "${test}")
      # The list of a ctest run around this one (the test kel_valgrind) names no log.
      set(log "${CTEST_BINARY_DIRECTORY}/Testing/Temporary/MemoryChecker.${number}.log")
      if(EXISTS "${log}")
        file(READ "${log}" report)
        message("valgrind ${tool}: ${test}:\n${report}")
      endif()
    endforeach()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "valgrind: failed under ${failed}")
endif()
message(STATUS "valgrind: all passed under ${KEL_TOOLS}")
