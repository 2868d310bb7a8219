# make demo   install what is missing, build kel-demo alone, and run it; ends with the gdb
#             command that opens its core image with the kel extension loaded
# make test   install what is missing, build, and run the whole test suite
# make package  the Debian packages (cpack -G DEB) from a build of their own in PACKAGE_DIR,
#               configured by cmake/DebianBuild.cmake (prefix /usr, hardening, prefix maps);
#               CMAKE_FLAGS=-DBUILD_SHARED_LIBS=ON for the split shared packages
# make check-package  lintian on the packages of PACKAGE_DIR: fails on any error or warning
# make check-reproducible  the packages built twice from HEAD in two directories, compared
# make check-abi      the shared libraries' ABI against abi/ (make abi-baseline rewrites abi/)
# make uninstall      removes what make install put under the prefix (BUILD_DIR's manifest),
#                     and the directories the install created there, once empty
# make dist     the release archive of HEAD, BUILD_DIR/kel-<version>.tar.gz, and its SHA-256
# make format   clang-format the tracked C++ files and add the missing licence lines;
#               make check-format only lists the files that need it (CI's first step)
# make bench  install what is missing, build in Release mode in build-bench (the workflow
#             preset bench), run the benchmark suite in nine passes, a line as each ends, print
#             its table and write its chart (build-bench/bench-chart.svg);
#             BENCH_FLAGS=--smoke: every benchmark once for a moment (the workflow preset
#             bench-smoke, its test of label bench), no figures
# make bench-docs  the figures of the last make bench into docs/performance.md
# make fuzz-readers  the readers' fuzz test (gdb's and lldb's keys of byte-flipped copies of
#             an image of kel-demo) with its further seeds too, beyond the few dozen of make test
# make docs   the API reference (doxygen) in BUILD_DIR/docs/html; DOCS_STRICT=ON: every
#             doxygen warning (an undocumented public member) fails it, as in CI
#
# BUILD_DIR, CMAKE_FLAGS, CTEST_FLAGS and JOBS may be set on the command line, e.g.
#   make test CMAKE_FLAGS=-DKEL_WERROR=ON CTEST_FLAGS="-LE consumers"

BUILD_DIR   ?= build
CMAKE_FLAGS ?=
JOBS        ?= $(shell nproc)
DEPS        ?=
CTEST_FLAGS ?=
DOCS_STRICT ?= OFF
# make demo sets these: CMake's status messages left out of the configure step (CMAKE_LOG),
# and the commands not echoed (Q).
CMAKE_LOG   ?=
Q           ?=

# A workflow preset of CMakePresets.json, its build and its tests JOBS parallel.
WORKFLOW = CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CTEST_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset

# cmake --build runs make again inside this one: without this flag every level of it would
# announce "Entering directory" and "Leaving directory".
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test demo install uninstall package check-package format \
  check-format clean docs

all: build

deps:
	@scripts/install-deps $(DEPS)

configure: deps
	$(Q)cmake -S . -B "$(BUILD_DIR)" $(CMAKE_LOG) $(CMAKE_FLAGS)

build: configure
	cmake --build "$(BUILD_DIR)" --parallel $(JOBS)

test: build
	ctest --test-dir "$(BUILD_DIR)" --output-on-failure --parallel $(JOBS) $(CTEST_FLAGS)

# Quiet for a newcomer: CMake's own lines (warnings, its progress) and the demo's summary last.
demo: CMAKE_LOG = --log-level=NOTICE
demo: Q = @
demo: configure
	@cmake --build "$(BUILD_DIR)" --parallel $(JOBS) --target kel-demo
	@scripts/core-image demo "$(BUILD_DIR)"

install: build
	cmake --install "$(BUILD_DIR)" $(if $(PREFIX),--prefix "$(PREFIX)")

uninstall:
	cmake --build "$(BUILD_DIR)" --target uninstall

# The packages' times come from the newest entry of the Debian changelog (as in Debian), unless
# SOURCE_DATE_EPOCH is set: two builds of one commit give the same bytes.
PACKAGE_DIR ?= build-package
package: DEPS += dpkg-dev file
package: deps
	cmake -C cmake/DebianBuild.cmake -S . -B "$(PACKAGE_DIR)" $(CMAKE_FLAGS)
	cmake --build "$(PACKAGE_DIR)" --parallel $(JOBS)
	rm -f "$(PACKAGE_DIR)"/*.deb
	cd "$(PACKAGE_DIR)" && SOURCE_DATE_EPOCH=$${SOURCE_DATE_EPOCH:-$$(dpkg-parsechangelog \
	  -l debian/changelog -STimestamp)} cpack -G DEB

# The ABI check: the `abi` preset builds the shared libraries alone in build-abi and ctest holds
# them against abi/ (label abi, cmake/KelAbiCheck.cmake); abi-baseline rewrites abi/ from them.
# Each is the workflow preset of its name, as are asan, tsan and valgrind below.
.PHONY: check-abi abi-baseline
check-abi abi-baseline: DEPS += abigail-tools
check-abi abi-baseline: deps
	$(WORKFLOW) $@

check-package: DEPS += lintian
check-package: deps
	lintian -I --fail-on error,warning "$(PACKAGE_DIR)"/*.deb

# Two builds of the packages from the committed state in two directories, compared byte for
# byte (.ci/check-reproducible); CMAKE_FLAGS go to both. diffoscope, which shows where two
# packages differ, is installed by the script when they do, not here.
.PHONY: check-reproducible
check-reproducible: DEPS += dpkg-dev file
check-reproducible: deps
	JOBS=$(JOBS) .ci/check-reproducible $(CMAKE_FLAGS)

format check-format: DEPS += clang-format
format: deps
	scripts/check-format --fix
check-format: deps
	scripts/check-format

docs: DEPS += doxygen
docs: CMAKE_FLAGS += -DKEL_DOCS_STRICT=$(DOCS_STRICT)
docs: configure
	cmake --build "$(BUILD_DIR)" --target docs

# The release archive of HEAD, BUILD_DIR/kel-<version>.tar.gz, and its SHA-256.
.PHONY: dist
dist: configure
	cmake --build "$(BUILD_DIR)" --target dist

clean:
	rm -rf "$(BUILD_DIR)"

.PHONY: fuzz-readers
fuzz-readers: build
	KEL_FUZZ_MORE=1 ctest --test-dir "$(BUILD_DIR)" --output-on-failure --parallel $(JOBS) \
	  -R 'FuzzImagesTest' $(CTEST_FLAGS)

.PHONY: bench bench-docs
BENCH_FLAGS ?=
bench: DEPS += libbenchmark-dev
bench: deps
	JOBS=$(JOBS) scripts/bench run $(BENCH_FLAGS)
bench-docs:
	scripts/bench docs

# make asan      the suite under AddressSanitizer + UndefinedBehaviorSanitizer (GCC), build-asan
# make tsan      the suite under ThreadSanitizer (Clang 14), build-tsan
# make valgrind  the library tests under memcheck and DRD, on an -O0 build in build-valgrind
# Each is the workflow preset of the same name in CMakePresets.json (configure, build, test);
# the core-image test runs only in the plain build.
.PHONY: asan tsan valgrind
asan tsan valgrind: deps
	$(WORKFLOW) $@
tsan: DEPS += clang-14 libclang-rt-14-dev
valgrind: DEPS += valgrind
