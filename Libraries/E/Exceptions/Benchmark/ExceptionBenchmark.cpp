// SPDX-License-Identifier: MIT
// What an exception chain costs at a throw site, on its way up and when rendered, beside
// std::runtime_error carrying a message of the same length.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Allocations.hpp"
#include "kel/Exceptions.hpp"

namespace {

// Longer than any short-string buffer, so that both kinds of exception allocate for it.
const std::string message = "The input file could not be read!";
const std::string contextMessage = "Reading the configuration failed!";

// Out of line, so that no compiler sees the throw and the catch together.
[[noreturn, gnu::noinline]] void throwChain() {
  throw kel::IOException(message, __FILE__, __LINE__);
}

[[noreturn, gnu::noinline]] void throwRuntimeError() { throw std::runtime_error(message); }

// The records of a chain that has come up through a few levels.
constexpr int chainRecords = 5;

// Adds the records of the levels above the throw site, up to chainRecords.
[[gnu::noinline]] void addContext(kel::Exception& p_e) {
  for (int record = 1; record < chainRecords; ++record) {
    p_e.pushBack(contextMessage, __FILE__, __LINE__);
  }
}

// A local chain of chainRecords records, thrown by name: the exception object is made from
// the local by its move constructor, where there is one.
[[noreturn, gnu::noinline]] void throwLocalChain() {
  kel::IOException e(message, __FILE__, __LINE__);
  addContext(e);
  throw e;
}

[[noreturn, gnu::noinline]] void throwLocalRuntimeError() {
  std::runtime_error e(message);
  throw e;
}

// Fails p_levels calls down; each level catches, adds its record and rethrows.
[[gnu::noinline]] void failThroughChain(const int p_levels) {
  if (p_levels == 0) {
    throw kel::IOException(message, __FILE__, __LINE__);
  } else {
    try {
      failThroughChain(p_levels - 1);
    } catch (kel::Exception& e) {
      e.pushBack(contextMessage, __FILE__, __LINE__);
      throw;
    }
  }
}

// The same path with std::runtime_error, which has nowhere to add a record: catch and
// rethrow only.
[[gnu::noinline]] void failThroughRuntimeError(const int p_levels) {
  if (p_levels == 0) {
    throw std::runtime_error(message);
  } else {
    try {
      failThroughRuntimeError(p_levels - 1);
    } catch (std::runtime_error&) {
      throw;
    }
  }
}

void BM_ChainConstruct(benchmark::State& p_state) {
  for (auto _ : p_state) {
    const kel::IOException e(message, __FILE__, __LINE__);
    benchmark::DoNotOptimize(&e);
  }
}
BENCHMARK(BM_ChainConstruct);

void BM_RuntimeErrorConstruct(benchmark::State& p_state) {
  for (auto _ : p_state) {
    const std::runtime_error e(message);
    benchmark::DoNotOptimize(&e);
  }
}
BENCHMARK(BM_RuntimeErrorConstruct);

void BM_ChainThrowCatch(benchmark::State& p_state) {
  for (auto _ : p_state) {
    try {
      throwChain();
    } catch (const kel::Exception& e) {
      benchmark::DoNotOptimize(e.getLine());
    }
  }
}
BENCHMARK(BM_ChainThrowCatch);

void BM_RuntimeErrorThrowCatch(benchmark::State& p_state) {
  for (auto _ : p_state) {
    try {
      throwRuntimeError();
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_RuntimeErrorThrowCatch);

// Runs p_pass in the timed loop, and once before it to count its heap allocations (operator
// new) as the counter "allocations".
template <typename Pass>
void runCountingAllocations(benchmark::State& p_state, Pass p_pass) {
  {
    const kel::test::ThreadAllocations allocations;
    p_pass();
    p_state.counters["allocations"] = static_cast<double>(allocations.get());
  }
  for (auto _ : p_state) {
    p_pass();
  }
}

// Build, throw by name and catch of a local chain. The counter "build_allocations" is the
// part of "allocations" that building the chain alone takes.
void BM_LocalChainThrowCatch(benchmark::State& p_state) {
  const kel::test::ThreadAllocations allocations;
  {
    kel::IOException e(message, __FILE__, __LINE__);
    addContext(e);
    benchmark::DoNotOptimize(&e);
  }
  p_state.counters["build_allocations"] = static_cast<double>(allocations.get());
  runCountingAllocations(p_state, [] {
    try {
      throwLocalChain();
    } catch (const kel::Exception& e) {
      benchmark::DoNotOptimize(e.getList().size());
    }
  });
}
BENCHMARK(BM_LocalChainThrowCatch);

// The same with a local std::runtime_error.
void BM_LocalRuntimeErrorThrowCatch(benchmark::State& p_state) {
  runCountingAllocations(p_state, [] {
    try {
      throwLocalRuntimeError();
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  });
}
BENCHMARK(BM_LocalRuntimeErrorThrowCatch);

// Argument: the levels that catch and rethrow.
void BM_ChainRethrow(benchmark::State& p_state) {
  const int levels = static_cast<int>(p_state.range(0));
  for (auto _ : p_state) {
    try {
      failThroughChain(levels);
    } catch (const kel::Exception& e) {
      benchmark::DoNotOptimize(e.getList().size());
    }
  }
}
BENCHMARK(BM_ChainRethrow)->ArgName("levels")->Arg(1)->Arg(4)->Arg(16);

void BM_RuntimeErrorRethrow(benchmark::State& p_state) {
  const int levels = static_cast<int>(p_state.range(0));
  for (auto _ : p_state) {
    try {
      failThroughRuntimeError(levels);
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_RuntimeErrorRethrow)->ArgName("levels")->Arg(1)->Arg(4)->Arg(16);

// Argument: the records in the chain.
void BM_ChainStr(benchmark::State& p_state) {
  kel::IOException e(message, __FILE__, __LINE__);
  for (int64_t i = 1; i < p_state.range(0); ++i) {
    e.pushBack(contextMessage, __FILE__, __LINE__);
  }
  for (auto _ : p_state) {
    benchmark::DoNotOptimize(e.str());
  }
}
BENCHMARK(BM_ChainStr)->ArgName("records")->Arg(1)->Arg(4)->Arg(16);

}  // namespace
