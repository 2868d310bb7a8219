# make demo   install what is missing, build kel-demo alone, and run it; ends with the gdb
#             command that opens its core image with the kel extension loaded
# make test   install what is missing, build, and run the whole test suite
# make package  build, then the Debian package of the install (cpack -G DEB) in BUILD_DIR
# make format   clang-format the tracked C++ files and add the missing licence lines;
#               make check-format only lists the files that need it (CI's first step)
# make bench  install what is missing, build in Release mode in build-bench, run the
#             benchmark suite, print its table and write its chart (build-bench/bench-chart.svg);
#             BENCH_FLAGS=--smoke: every benchmark once for a moment, no figures
# make bench-docs  the table and the chart of the last make bench into docs/performance.md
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

.PHONY: all deps configure build test demo install package format check-format clean docs

all: build

deps:
	@scripts/install-deps $(DEPS)

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --parallel $(JOBS) $(CTEST_FLAGS)

demo: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target kel-demo
	scripts/run-demo $(BUILD_DIR)

install: build
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

package: build
	cd $(BUILD_DIR) && cpack -G DEB

format check-format: DEPS += clang-format
format: deps
	scripts/check-format --fix
check-format: deps
	scripts/check-format

docs: DEPS += doxygen
docs: configure
	scripts/api-docs $(if $(filter ON,$(DOCS_STRICT)),--strict) $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

.PHONY: bench bench-docs
BENCH_DIR   ?= build-bench
BENCH_FLAGS ?=
bench: DEPS += libbenchmark-dev
bench: deps
	JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/bench $(BENCH_FLAGS) $(BENCH_DIR)
bench-docs:
	scripts/bench-docs $(BENCH_DIR)

# make asan      the suite under AddressSanitizer + UndefinedBehaviorSanitizer (GCC), build-asan
# make tsan      the suite under ThreadSanitizer (Clang 14), build-tsan
# make valgrind  the library tests under memcheck and DRD, on an -O0 build in build-valgrind
# Each uses the preset of the same name in CMakePresets.json; the core-image test runs only
# in the plain build.
.PHONY: asan tsan valgrind
asan tsan valgrind: deps
	cmake --preset $@
	cmake --build --preset $@ --parallel $(JOBS)
	$(if $(filter valgrind,$@),scripts/valgrind-tests build-valgrind,ctest --preset $@ --parallel $(JOBS))
tsan: DEPS += clang-14 libclang-rt-14-dev
valgrind: DEPS += valgrind
