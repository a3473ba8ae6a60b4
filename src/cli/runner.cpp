#include "cli/runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cli/interrupt.hpp"

namespace lorvane::cli {
namespace {

// Output is written once a buffer holds this much; a block buffer that
// outgrows `spill_bytes` (one enormous path) is written as it grows once
// every block before it is out.
constexpr std::size_t flush_bytes = std::size_t{1} << 20;
constexpr std::size_t spill_bytes = std::size_t{16} << 20;

// Draws the paths of a run in the core's order (draw_path): per path one
// Poisson draw for its length, then the start (a uniform draw over the nodes
// or the list, none with `each`), then one draw per step. Holds a worker's
// place in the start rounds.
class PathDrawer {
 public:
  // `lag`: how many blocks before the current one may still be drawn by others.
  PathDrawer(const Job& job, std::uint64_t lag) : job_{job}, lag_{lag} {
    if (job.starts.rounds) cursor_.emplace(*job.starts.rounds);
  }

  // Draws paths first to first + count - 1 (numbered in the run) from `rng`.
  // False if the sink stopped them.
  template <class Sink>
  bool draw(std::uint64_t first, std::uint64_t count, ChaCha20& rng, Sink& sink) {
    switch (job_.starts.mode) {
      case StartMode::anywhere: return draw_as<StartMode::anywhere>(first, count, rng, sink);
      case StartMode::listed: return draw_as<StartMode::listed>(first, count, rng, sink);
      case StartMode::each: break;
    }
    StartRounds& rounds = *job_.starts.rounds;
    rounds.forget_before(round_of(first - std::min(first, lag_ * block_paths)));
    if (!draw_as<StartMode::each>(first, count, rng, sink)) return false;
    // The next round is shuffled ahead, by the first worker to get this far.
    if (count) rounds.prepare(round_of(first + count - 1) + 1);
    return true;
  }

 private:
  // Flattened: with a form and a start mode per instance, the compiler's
  // unit-growth limit would otherwise keep the walk and the renderer out of
  // the loop (a third more instructions per path).
  template <StartMode S, class Sink>
  [[gnu::flatten]] bool draw_as(std::uint64_t first, std::uint64_t count, ChaCha20& rng, Sink& sink) {
    // Locals, not members: the renderer's byte stores could alias members,
    // which would then be loaded again at every step.
    const KG& kg = job_.kg;
    const Poisson poi = job_.poi;
    const std::uint64_t max_len = job_.args.max_len;
    const std::span<const std::uint32_t> list = job_.starts.list;
    for (std::uint64_t i = first; i < first + count; ++i) {
      if (interrupted()) return false;
      const auto pick_start = [&](ChaCha20& r) -> std::uint32_t {
        if constexpr (S == StartMode::anywhere) return kg.select_node(r);
        else if constexpr (S == StartMode::listed) return list[uniform(r, list.size())];
        else return cursor_->start(i);
      };
      if (!draw_path(kg, poi, max_len, rng, pick_start, sink)) return false;
    }
    return true;
  }

  std::uint64_t round_of(std::uint64_t path) const noexcept { return path / job_.starts.rounds->size(); }

  const Job& job_;
  std::uint64_t lag_;
  std::optional<RoundCursor> cursor_;
};

std::uint64_t paths_in(std::uint64_t count, std::uint64_t block) noexcept {
  return std::min(block_paths, count - block * block_paths);
}

// One thread, one buffer, written whenever it fills.
template <Format F, Form W>
void sample_one_thread(const Job& job) {
  std::string buffer;
  buffer.reserve(flush_bytes + 4096);
  auto flush = [&] {
    job.out.compress(buffer);
    const bool ok = job.out.write(buffer);
    buffer.clear();
    return ok;
  };
  PathRenderer<F, W, decltype(flush)> renderer{job.kg, job.escapes, buffer, flush_bytes, flush};
  PathDrawer drawer{job, 0};
  ChaCha20 rng{ChaCha20::seed_from(job.args.seed)};  // the one stream of --single-stream
  for (std::uint64_t block = 0, done = 0; done < job.count; ++block) {
    if (!job.args.single_stream) rng = ChaCha20{block_key(job.args.seed, block)};
    const std::uint64_t n = paths_in(job.count, block);
    if (!drawer.draw(done, n, rng, renderer)) return;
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

  std::uint64_t paths_in(std::uint64_t block) const noexcept { return cli::paths_in(count_, block); }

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

template <Format F, Form W>
void sample_worker(const Job& job, BlockQueue& queue, std::uint64_t window) {
  std::string buffer;
  PathDrawer drawer{job, window};
  while (const std::optional<std::uint64_t> block = queue.take()) {
    bool head = false;
    auto spill = [&] {
      job.out.compress(buffer);  // on this worker, so compression scales with the threads
      return queue.spill(*block, head, buffer);
    };
    PathRenderer<F, W, decltype(spill)> renderer{job.kg, job.escapes, buffer, spill_bytes, spill};
    ChaCha20 rng{block_key(job.args.seed, *block)};
    if (!drawer.draw(*block * block_paths, queue.paths_in(*block), rng, renderer)) {
      queue.stop();
      return;
    }
    job.out.compress(buffer);
    queue.complete(*block, head, buffer);
  }
}

template <Format F, Form W>
void sample_threads(const Job& job, std::uint64_t threads) {
  const std::uint64_t blocks = job.count / block_paths + (job.count % block_paths != 0);
  const std::uint64_t window = 4 * threads;
  BlockQueue queue{blocks, job.count, static_cast<std::size_t>(window), job.out, job.progress};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    try {
      sample_worker<F, W>(job, queue, window);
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

template <Format F, Form W>
void write_paths_as(const Job& job) {
  const std::uint64_t blocks = job.count / block_paths + (job.count % block_paths != 0);
  const std::uint64_t threads = std::min(job.args.threads, blocks);
  if (threads <= 1 || job.args.single_stream) sample_one_thread<F, W>(job);
  else sample_threads<F, W>(job, threads);
}

template <Format F>
void write_form(const Job& job) {
  switch (job.args.form) {
    case Form::path: return write_paths_as<F, Form::path>(job);
    case Form::full: return write_paths_as<F, Form::full>(job);
    case Form::entities: return write_paths_as<F, Form::entities>(job);
  }
}

}  // namespace

void write_paths(const Job& job) {
  switch (job.args.format) {
    case Format::tsv: return write_form<Format::tsv>(job);
    case Format::jsonl: return write_form<Format::jsonl>(job);
    case Format::text: return write_form<Format::text>(job);
    case Format::ids: return write_form<Format::ids>(job);
  }
}

}  // namespace lorvane::cli
