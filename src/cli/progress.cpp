/*
 * Draws a one-line progress bar on standard error, first for loading and then for sampling. Each
 * line starts with a carriage return and ends by erasing the rest of the terminal line. show
 * records whether a line is still waiting for its line feed and tells the interrupt module. finish
 * or clear closes that line before other text appears.
 */
#include "cli/progress.hpp"

#include <cstdio>

#include "cli/console.hpp"
#include "cli/interrupt.hpp"

namespace lorvane::cli {
namespace {

constexpr int bar_width = 30;

void fill_bar(char (&bar)[bar_width + 1], double fraction) {
  // The fraction is truncated: 0.25 of 30 cells fills 7 with '#'.
  const int filled = static_cast<int>(fraction * bar_width);
  for (int i = 0; i < bar_width; ++i) bar[i] = i < filled ? '#' : '-';
  bar[bar_width] = '\0';
}

}  // namespace

Progress::Progress(bool enabled) : enabled_{enabled}, start_{Clock::now()}, sample_start_{start_} {}

bool Progress::due(Clock::time_point now) {
  // Nothing is drawn during the first second, and redraws come at most every 100 ms.
  if (!enabled_ || now - start_ < std::chrono::seconds{1} || now - last_ < std::chrono::milliseconds{100})
    return false;
  last_ = now;
  return true;
}

void Progress::loading(std::uint64_t bytes, std::uint64_t total, bool checksum) {
  const Clock::time_point now = Clock::now();
  if (!due(now)) return;
  constexpr double mib = 1 << 20;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(bytes) / mib / seconds : 0.0;
  const char* what = checksum ? "read and hashed" : "read";
  char line[200];
  // A total of 0 means the size is unknown, so only bytes and rate are shown. Once bytes reach the
  // total, a full bar names the graph build.
  if (total == 0) {
    std::snprintf(line, sizeof line, "\rloading: %.1f MiB %s, %.0f MiB/s\x1b[K",
                  static_cast<double>(bytes) / mib, what, rate);
  } else if (bytes >= total) {
    char bar[bar_width + 1];
    fill_bar(bar, 1.0);
    std::snprintf(line, sizeof line, "\r[%s] 100%%  loading: %.1f MiB %s, building the graph\x1b[K", bar,
                  static_cast<double>(total) / mib, what);
  } else {
    const double fraction = static_cast<double>(bytes) / static_cast<double>(total);
    char bar[bar_width + 1];
    fill_bar(bar, fraction);
    const double left = rate > 0 ? static_cast<double>(total - bytes) / mib / rate : 0.0;
    std::snprintf(line, sizeof line,
                  "\r[%s] %3d%%  loading: %.1f of %.1f MiB %s, %.0f MiB/s, %.0f s left\x1b[K", bar,
                  static_cast<int>(fraction * 100), static_cast<double>(bytes) / mib,
                  static_cast<double>(total) / mib, what, rate, left);
  }
  show(line, true);
}

void Progress::clear() {
  // Only a line left open needs erasing.
  if (open_) show("\r\x1b[K", false);
}

void Progress::sampling(std::uint64_t total, double load_seconds, bool enabled) {
  if (!enabled) clear();
  // Sampling can switch the bar off but never back on.
  enabled_ = enabled_ && enabled;
  total_ = total;
  load_seconds_ = load_seconds;
  sample_start_ = Clock::now();
}

void Progress::update(std::uint64_t done) {
  const Clock::time_point now = Clock::now();
  if (due(now)) draw(done, now, false);
}

void Progress::finish(bool completed, std::uint64_t done) {
  if (!open_) return;
  // A run that did not complete only ends the open line, so later text starts on its own line.
  if (completed) draw(done, Clock::now(), true);
  else show("\n", false);
}

void Progress::draw(std::uint64_t done, Clock::time_point now, bool final) {
  const double seconds = std::chrono::duration<double>(now - sample_start_).count();
  // A total of 0 shows as 100%.
  const double fraction = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  char bar[bar_width + 1];
  fill_bar(bar, fraction);
  char line[200];
  if (final) {
    std::snprintf(line, sizeof line, "\r[%s] %3d%%  %llu paths in %.1f s, %.0f paths/s (load %.2f s)\x1b[K\n",
                  bar, static_cast<int>(fraction * 100), static_cast<unsigned long long>(done), seconds, rate,
                  load_seconds_);
  } else {
    // For example, 500 of 2000 paths after 2 s gives 250 paths/s, 7 filled cells and 6 s left.
    const double eta = rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0;
    std::snprintf(line, sizeof line, "\r[%s] %3d%%  %llu/%llu paths, %.0f paths/s, %.0f s left\x1b[K", bar,
                  static_cast<int>(fraction * 100), static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total_), rate, eta);
  }
  show(line, !final);
}

void Progress::show(const char* line, bool open) {
  open_ = open;
  // The interrupt handler uses this flag to start its message on a new line.
  set_progress_line_open(open);
  write_all(STDERR_FILENO, line);
}

}  // namespace lorvane::cli
