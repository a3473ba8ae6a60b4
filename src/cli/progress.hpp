// The progress bar of `lorvane sample`.
#pragma once

#include <chrono>
#include <cstdint>

namespace lorvane::cli {

// A progress line on standard error, drawn once the run has lasted a second
// and then at most ten times a second; off unless `enabled`. First the
// load's (bytes read of the input's size, where it is known), then the
// sampling's bar, on the same line.
class Progress {
 public:
  // The run's clock starts now.
  explicit Progress(bool enabled);

  // The load has read `bytes` of `total` (0: not known); `checksum`: they
  // are hashed as they are read. Asked on the loading thread.
  void loading(std::uint64_t bytes, std::uint64_t total, bool checksum);
  // Takes the load's line off the terminal (before an error message).
  void clear();

  // The sampling of `total` paths starts, after a load of `load_seconds`;
  // `enabled` false turns the bar off (the paths go to the terminal).
  void sampling(std::uint64_t total, double load_seconds, bool enabled);
  void update(std::uint64_t done);
  // Leaves the final state on its line if the run completed, or just ends
  // the line; nothing if no line is shown.
  void finish(bool completed, std::uint64_t done);

 private:
  using Clock = std::chrono::steady_clock;

  bool due(Clock::time_point now);
  void draw(std::uint64_t done, Clock::time_point now, bool final);
  void show(const char* line, bool open);

  bool enabled_;
  bool open_ = false;  // a line is drawn without its line feed
  std::uint64_t total_ = 0;
  double load_seconds_ = 0;
  Clock::time_point start_;  // the run's
  Clock::time_point sample_start_;
  Clock::time_point last_{};
};

}  // namespace lorvane::cli
