// SPDX-License-Identifier: MIT
// The machinery of jobs, the callables given to kel::thread::BoostThreadPool::addPendingTask():
// what a callable takes and gives, the object that holds a job and keeps its result in a
// promise, and what lets a kel::thread::Task bind its id and its result. Part of
// <kel/thread/BoostThreadPool.hpp>, which includes it; the interface and its rules are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "kel/Export.hpp"
#include "kel/thread/BoostThreadPool.hpp"

/// @cond internal
namespace kel::thread {

// Element I of a Task for structured bindings: 0 is the id, 1 the result; for a Task, a
// constant one and one about to expire.
template <std::size_t I, typename R>
auto& get(Task<R>& p_task) noexcept {
  static_assert(I < 2, "a Task binds its id and its result");
  if constexpr (I == 0) {
    return p_task.id;
  } else {
    return p_task.result;
  }
}

template <std::size_t I, typename R>
const auto& get(const Task<R>& p_task) noexcept {
  static_assert(I < 2, "a Task binds its id and its result");
  if constexpr (I == 0) {
    return p_task.id;
  } else {
    return p_task.result;
  }
}

template <std::size_t I, typename R>
auto&& get(Task<R>&& p_task) noexcept {
  static_assert(I < 2, "a Task binds its id and its result");
  if constexpr (I == 0) {
    return std::move(p_task.id);
  } else {
    return std::move(p_task.result);
  }
}

namespace detail {

// What a callable of addPendingTask() takes and gives: it is called with a view of its job
// when it takes one, else with nothing.
template <typename Callable>
struct TaskTraits {
  static constexpr bool kTakesView = std::is_invocable_v<Callable&, const ThreadView&>;
  static constexpr bool kTakesNothing = std::is_invocable_v<Callable&>;
  static_assert(kTakesView || kTakesNothing,
                "addPendingTask() takes a callable that takes no argument, or one "
                "kel::thread::ThreadView (by value or by const reference)");
  struct Unusable {
    using type = void;
  };
  using Returned = typename std::conditional_t<
      kTakesView, std::invoke_result<Callable&, const ThreadView&>,
      std::conditional_t<kTakesNothing, std::invoke_result<Callable&>, Unusable>>::type;
  // What the future holds: a value, an lvalue reference or void; a returned rvalue reference
  // is held as a value.
  using Value = std::conditional_t<std::is_lvalue_reference_v<Returned>, Returned,
                                   std::remove_cv_t<std::remove_reference_t<Returned>>>;
};

// What the pool reaches of a job without knowing the callable. A job is a BoostThread, for its
// id, its stop flag and its place in the pool's queues, but never starts a thread of its own
// while the pool has workers: a worker calls its run(). A job that no start of the pool will
// reach any more is given the failure instead.
class KEL_API TaskThreadBase : public BoostThread {
 public:
  ~TaskThreadBase() noexcept override;
  // Destroys the callable unrun, then makes the future ready with p_failure. Called once, on a
  // job that was never started.
  virtual void abandon(std::exception_ptr p_failure) noexcept = 0;
};

// A job: the callable of addPendingTask() as the body that a worker runs, and its result kept
// in a promise.
template <typename Callable>
class TaskThread final : public TaskThreadBase {
 public:
  using Value = typename TaskTraits<Callable>::Value;

  template <typename Given>
  explicit TaskThread(Given&& p_callable)
      : m_callable(std::in_place, std::forward<Given>(p_callable)) {}

  std::future<Value> getFuture() { return m_promise.get_future(); }

  void abandon(std::exception_ptr p_failure) noexcept override {
    m_callable.reset();
    m_promise.set_exception(std::move(p_failure));
  }

 protected:
  void run() override {
    // The callable is destroyed before the future is ready, on the worker, so that what it
    // captured is released as soon as the job is done and never under the pool's locks.
    try {
      if constexpr (std::is_void_v<Value>) {
        invoke();
        m_callable.reset();
        m_promise.set_value();
      } else {
        Value value = invoke();
        m_callable.reset();
        m_promise.set_value(std::forward<Value>(value));
      }
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
      // A cancelled thread unwinds; that is no result of the callable.
      throw;
#endif
    } catch (...) {
      m_callable.reset();
      m_promise.set_exception(std::current_exception());
    }
  }

 private:
  decltype(auto) invoke() {
    if constexpr (TaskTraits<Callable>::kTakesView) {
      const ThreadView view = BoostThreadPool::viewOf(*this);
      return std::invoke(*m_callable, view);
    } else {
      return std::invoke(*m_callable);
    }
  }

  // Declared before the callable, so that a job deleted unrun releases its captures before its
  // promise breaks and the future is ready.
  std::promise<Value> m_promise;
  std::optional<Callable> m_callable;
};

}  // namespace detail

template <typename Callable>
Task<typename detail::TaskThread<std::decay_t<Callable>>::Value> BoostThreadPool::addPendingTask(
    Callable&& p_callable) {
  using Job = detail::TaskThread<std::decay_t<Callable>>;
  auto job = std::make_unique<Job>(std::forward<Callable>(p_callable));
  // Once handed over, another thread may run and delete the job before the add returns.
  Task<typename Job::Value> task{job->getThreadId(), job->getFuture(), nullptr};
  acceptPendingThread(job.release(), task.poolFailure);
  return task;
}

}  // namespace kel::thread

// Task binds its id and its result, in this order.
namespace std {
template <typename R>
struct tuple_size<kel::thread::Task<R>> : integral_constant<size_t, 2> {};
template <typename R>
struct tuple_element<0, kel::thread::Task<R>> {
  using type = uint64_t;
};
template <typename R>
struct tuple_element<1, kel::thread::Task<R>> {
  using type = future<R>;
};
}  // namespace std
/// @endcond
