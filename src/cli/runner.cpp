#include "cli/runner.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/interrupt.hpp"

namespace lorvane::cli {
namespace {

// Paths per block with --threads > 1. Part of the output's definition: a
// change changes every multi-threaded output.
constexpr std::uint64_t block_paths = 1024;

// Output is written once a buffer holds this much; a block buffer that
// outgrows `spill_bytes` (one enormous path) is written as it grows once
// every block before it is out.
constexpr std::size_t flush_bytes = std::size_t{1} << 20;
constexpr std::size_t spill_bytes = std::size_t{16} << 20;

// Draws `count` paths from `rng` in the module's order: per path one Poisson
// draw for its length, then the walk. False if the renderer or a signal
// stopped it.
template <class Renderer>
bool draw_paths(const KG& kg, const Poisson& poi, std::uint64_t max_len, ChaCha20& rng,
                std::uint64_t count, Renderer& renderer) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (interrupted()) return false;
    renderer.begin_path();
    if (!kg.sample_path(path_length(poi(rng), max_len), rng, renderer)) return false;
  }
  return true;
}

// The stream of block b with --threads > 1: the sampler's key for the seed
// (S big-endian in bytes 0-7) with b + 1 big-endian in bytes 8-15, so that no
// block repeats the one-thread stream.
std::array<std::uint8_t, 32> block_key(std::uint64_t seed, std::uint64_t block) noexcept {
  std::array<std::uint8_t, 32> key = ChaCha20::seed_from(seed);
  const std::uint64_t number = block + 1;
  for (std::size_t i = 0; i < 8; ++i) key[8 + i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  return key;
}

// One stream, one buffer, written whenever it fills.
template <Format F>
void sample_one_thread(const Job& job) {
  std::string buffer;
  buffer.reserve(flush_bytes + 4096);
  auto flush = [&] {
    job.out.compress(buffer);
    const bool ok = job.out.write(buffer);
    buffer.clear();
    return ok;
  };
  PathRenderer<F, decltype(flush)> renderer{job.kg, job.escapes, buffer, flush_bytes, flush};
  ChaCha20 rng{ChaCha20::seed_from(job.args.seed)};
  for (std::uint64_t done = 0; done < job.args.count;) {
    const std::uint64_t n = std::min(block_paths, job.args.count - done);
    if (!draw_paths(job.kg, job.poi, job.args.max_len, rng, n, renderer)) return;
    done += n;
    job.progress.update(done);
  }
  flush();
}

// Blocks handed out in order to the workers. Each renders its block into its
// own buffer and parks it; whoever completes the oldest unwritten block
// writes it and every parked block that follows, outside the lock. At most
// `window` blocks are in flight, which bounds the memory of parked buffers.
class BlockQueue {
 public:
  BlockQueue(std::uint64_t blocks, std::uint64_t count, std::size_t window, Output& out, Progress& progress)
      : blocks_{blocks}, count_{count}, window_{window}, slots_(window), parked_(window, false),
        out_{out}, progress_{progress} {}

  // The next block to render, or nothing once all are handed out or the run stopped.
  std::optional<std::uint64_t> take() {
    std::unique_lock lock{mutex_};
    changed_.wait(lock, [&] { return stop_ || next_block_ >= blocks_ || next_block_ < next_write_ + window_; });
    if (stop_ || next_block_ >= blocks_) return std::nullopt;
    return next_block_++;
  }

  std::uint64_t paths_in(std::uint64_t block) const noexcept {
    return std::min(block_paths, count_ - block * block_paths);
  }

  // Called by the worker of `block` when its buffer outgrew the spill size:
  // waits until every block before it is written, then writes the buffer
  // itself. Its later spills and its completion write without waiting.
  bool spill(std::uint64_t block, bool& head, std::string& buffer) {
    if (!head) {
      std::unique_lock lock{mutex_};
      changed_.wait(lock, [&] { return stop_ || (next_write_ == block && !writing_); });
      if (stop_) return false;
      writing_ = head = true;
    }
    const bool ok = out_.write(buffer);
    buffer.clear();
    if (!ok) stop_writing();
    return ok;
  }

  // Hands in a rendered block (a spilled one: its tail). Writes it and the
  // blocks parked behind it if it is the oldest unwritten one and nobody is
  // writing; parks it otherwise. `buffer` comes back empty, maybe reused.
  void complete(std::uint64_t block, bool head, std::string& buffer) {
    std::unique_lock lock{mutex_};
    if (!head) {
      if (stop_) return;
      if (writing_ || next_write_ != block) {
        const std::size_t slot = block % window_;
        slots_[slot].swap(buffer);
        parked_[slot] = true;
        buffer.clear();
        return;
      }
      writing_ = true;
    }
    // This thread now writes, from `block` on, as long as the next block is parked.
    for (;;) {
      lock.unlock();
      const bool ok = out_.write(buffer);
      buffer.clear();
      lock.lock();
      if (!ok) {
        stop_ = true;
        writing_ = false;
        changed_.notify_all();
        return;
      }
      written_paths_ += paths_in(next_write_);
      ++next_write_;
      progress_.update(written_paths_);
      changed_.notify_all();
      const std::size_t slot = next_write_ % window_;
      if (stop_ || next_write_ >= blocks_ || !parked_[slot]) break;
      parked_[slot] = false;
      buffer.swap(slots_[slot]);
    }
    writing_ = false;
    changed_.notify_all();
  }

  // Ends the run early (a failed output, or a worker's error).
  void stop() {
    std::lock_guard lock{mutex_};
    stop_ = true;
    changed_.notify_all();
  }

 private:
  void stop_writing() {
    std::lock_guard lock{mutex_};
    stop_ = true;
    writing_ = false;
    changed_.notify_all();
  }

  const std::uint64_t blocks_, count_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_block_ = 0;
  std::uint64_t next_write_ = 0;
  std::uint64_t written_paths_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  std::vector<std::string> slots_;
  std::vector<bool> parked_;
  Output& out_;
  Progress& progress_;
};

template <Format F>
void sample_worker(const Job& job, BlockQueue& queue) {
  std::string buffer;
  while (const std::optional<std::uint64_t> block = queue.take()) {
    bool head = false;
    auto spill = [&] {
      job.out.compress(buffer);  // on this worker, so compression scales with the threads
      return queue.spill(*block, head, buffer);
    };
    PathRenderer<F, decltype(spill)> renderer{job.kg, job.escapes, buffer, spill_bytes, spill};
    ChaCha20 rng{block_key(job.args.seed, *block)};
    if (!draw_paths(job.kg, job.poi, job.args.max_len, rng, queue.paths_in(*block), renderer)) {
      queue.stop();
      return;
    }
    job.out.compress(buffer);
    queue.complete(*block, head, buffer);
  }
}

template <Format F>
void sample_threads(const Job& job) {
  const std::uint64_t blocks = job.args.count / block_paths + (job.args.count % block_paths != 0);
  const std::uint64_t threads = std::min(job.args.threads, blocks);
  BlockQueue queue{blocks, job.args.count, static_cast<std::size_t>(4 * threads), job.out, job.progress};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    try {
      sample_worker<F>(job, queue);
    } catch (...) {
      std::lock_guard lock{failure_mutex};
      if (!failure) failure = std::current_exception();
      queue.stop();
    }
  };
  std::vector<std::thread> workers;
  try {
    for (std::uint64_t t = 1; t < threads; ++t) workers.emplace_back(work);
  } catch (...) {
    queue.stop();
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  work();
  for (std::thread& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
}

template <Format F>
void write_paths_as(const Job& job) {
  if (job.args.threads == 1) sample_one_thread<F>(job);
  else sample_threads<F>(job);
}

}  // namespace

void write_paths(const Job& job) {
  switch (job.args.format) {
    case Format::tsv: return write_paths_as<Format::tsv>(job);
    case Format::jsonl: return write_paths_as<Format::jsonl>(job);
    case Format::text: return write_paths_as<Format::text>(job);
    case Format::ids: return write_paths_as<Format::ids>(job);
  }
}

}  // namespace lorvane::cli
