#include "cli/progress.hpp"

#include <cstdio>

#include "cli/output.hpp"

namespace lorvane::cli {

Progress::Progress(bool enabled, std::uint64_t total, double load_seconds)
    : enabled_{enabled}, total_{total}, load_seconds_{load_seconds}, start_{Clock::now()} {}

void Progress::update(std::uint64_t done) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < std::chrono::seconds{1} || now - last_ < std::chrono::milliseconds{100}) return;
  last_ = now;
  draw(done, now, false);
}

void Progress::finish(bool completed, std::uint64_t done) {
  if (!shown_) return;
  if (completed) draw(done, Clock::now(), true);
  else write_all(STDERR_FILENO, "\n");
}

void Progress::draw(std::uint64_t done, Clock::time_point now, bool final) {
  shown_ = true;
  constexpr int width = 30;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double fraction = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  const int filled = static_cast<int>(fraction * width);
  char bar[width + 1];
  for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '-';
  bar[width] = '\0';
  char line[200];
  if (final) {
    std::snprintf(line, sizeof line, "\r[%s] %3d%%  %llu paths in %.1f s, %.0f paths/s (load %.2f s)\x1b[K\n",
                  bar, static_cast<int>(fraction * 100), static_cast<unsigned long long>(done), seconds, rate,
                  load_seconds_);
  } else {
    const double eta = rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0;
    std::snprintf(line, sizeof line, "\r[%s] %3d%%  %llu/%llu paths, %.0f paths/s, %.0f s left\x1b[K", bar,
                  static_cast<int>(fraction * 100), static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total_), rate, eta);
  }
  write_all(STDERR_FILENO, line);
}

}  // namespace lorvane::cli
