// The progress bar of `lorvane sample`.
#pragma once

#include <chrono>
#include <cstdint>

namespace lorvane::cli {

// A progress bar on standard error, drawn once a run has lasted a second and
// then at most ten times a second; off unless `enabled`.
class Progress {
 public:
  // `load_seconds`: how long the graph took to load, shown on the last line.
  Progress(bool enabled, std::uint64_t total, double load_seconds);

  void update(std::uint64_t done);
  // Leaves the final state on its line if the run completed, or just ends
  // the line; nothing if the bar was never shown.
  void finish(bool completed, std::uint64_t done);

 private:
  using Clock = std::chrono::steady_clock;

  void draw(std::uint64_t done, Clock::time_point now, bool final);

  bool enabled_;
  bool shown_ = false;
  std::uint64_t total_;
  double load_seconds_;
  Clock::time_point start_;
  Clock::time_point last_{};
};

}  // namespace lorvane::cli
