// SPDX-License-Identifier: MIT
// The bodies of kel::thread::BoostThread's pauses for std::chrono durations: how such a
// duration is checked and converted to a boost::posix_time one. Part of
// <kel/thread/BoostThread.hpp>, which includes it; the interface and its rules are there.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include "kel/thread/BoostThread.hpp"

/// @cond internal
namespace kel::thread {

template <typename Rep, typename Period>
void BoostThread::sleep(const std::chrono::duration<Rep, Period>& p_duration) {
  sleep(pauseOf<void>(p_duration, detail::PauseArgument::kSleepDuration));
}

template <typename Rep1, typename Period1, typename Rep2, typename Period2>
std::common_type_t<std::chrono::duration<Rep1, Period1>, std::chrono::duration<Rep2, Period2>>
BoostThread::blockedSleep(const std::chrono::duration<Rep1, Period1>& p_duration,
                          const std::chrono::duration<Rep2, Period2>& p_interval) const {
  using Result = std::common_type_t<std::chrono::duration<Rep1, Period1>,
                                    std::chrono::duration<Rep2, Period2>>;
  pauseOf<Result>(p_duration, detail::PauseArgument::kDuration);
  pauseOf<Result>(p_interval, detail::PauseArgument::kIntervalLength);
  // As the posix_time overload: nominal slices, not clock time.
  Result remaining = p_duration;
  while (!getStopFlag() && remaining != Result::zero()) {
    const Result interval = remaining > p_interval ? Result(p_interval) : remaining;
    remaining -= interval;
    sleep(interval);
  }
  return remaining;
}

template <typename Result, typename Rep, typename Period>
boost::posix_time::time_duration BoostThread::pauseOf(
    const std::chrono::duration<Rep, Period>& p_duration, const detail::PauseArgument p_argument) {
  if constexpr (std::chrono::treat_as_floating_point_v<Rep>) {
    // Converted as std::chrono converts, in the count's own precision or double's.
    using Microseconds = std::chrono::duration<std::common_type_t<Rep, double>, std::micro>;
    auto microseconds =
        static_cast<long double>(std::chrono::duration_cast<Microseconds>(p_duration).count());
    // A finite count that overflows in the conversion is out of range (or negative), not
    // special: the largest double stands in for it. x - x is NaN just for NaN and the
    // infinities (see pauseOf(long double, ...)).
    const Rep count = p_duration.count();
    if (std::isnan(microseconds - microseconds) && !std::isnan(count - count)) {
      const long double largest = std::numeric_limits<double>::max();
      microseconds = microseconds < 0 ? -largest : largest;
    }
    return pauseOf(microseconds, p_argument);
  } else {
    static_assert(std::is_integral_v<Rep> && sizeof(Rep) <= sizeof(uintmax_t),
                  "kel::thread::BoostThread pauses for std::chrono durations of an integral or "
                  "floating-point count");
    using Microseconds = std::ratio_divide<Period, std::micro>;
    static_assert(Microseconds::num > 0, "a std::chrono duration with a positive period");
    bool negative = false;
    if constexpr (std::is_signed_v<Rep>) {
      negative = p_duration.count() < 0;
    }
    const uintmax_t count = negative ? 0 : static_cast<uintmax_t>(p_duration.count());
    return pauseOf(negative, count, Microseconds::num, Microseconds::den,
                   count <= largestCountIn<Result, Period>(), p_argument);
  }
}

template <typename Result, typename Period>
constexpr uintmax_t BoostThread::largestCountIn() {
  if constexpr (std::is_void_v<Result>) {
    return std::numeric_limits<uintmax_t>::max();
  } else if constexpr (std::chrono::treat_as_floating_point_v<typename Result::rep>) {
    // Every duration that posix_time holds fits a floating-point count.
    return std::numeric_limits<uintmax_t>::max();
  } else {
    // The common type's period divides Period.
    using Factor = std::ratio_divide<Period, typename Result::period>;
    static_assert(Factor::den == 1, "the result's period divides the argument's");
    return static_cast<uintmax_t>(std::numeric_limits<typename Result::rep>::max()) /
           static_cast<uintmax_t>(Factor::num);
  }
}

}  // namespace kel::thread
/// @endcond
