#pragma once
// Injected time: the wall clock for timestamps and wake-gap detection, the monotonic clock for deadlines.
#include <chrono>
#include <functional>

namespace orvanta {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

struct Clock {
  std::function<WallTime()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<MonoTime()> mono = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace orvanta
