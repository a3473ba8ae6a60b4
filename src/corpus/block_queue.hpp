// The order of a run's output: blocks handed out to workers, and written in
// block order whoever finishes them.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corpus/writer.hpp"
#include "walk.hpp"

namespace lorvane::corpus {

// Output is written once a buffer holds this much; a block buffer that
// outgrows `spill_bytes` (one enormous path) is written as it grows once
// every block before it is out.
inline constexpr std::size_t flush_bytes = std::size_t{1} << 20;
inline constexpr std::size_t spill_bytes = std::size_t{16} << 20;
// A worker whose blocks hold more than this draws only its lowest block
// until they hold less; finished blocks waiting for their turn hold at
// most about this much per thread before no new block is handed out.
inline constexpr std::size_t hold_bytes = std::size_t{16} << 20;

// The paths of block `block` in a corpus of `count`.
inline std::uint64_t paths_in(std::uint64_t count, std::uint64_t block) noexcept {
  return std::min(block_paths, count - block * block_paths);
}

// The blocks of a corpus of `count` paths.
inline std::uint64_t blocks_of(std::uint64_t count) noexcept {
  return count / block_paths + (count % block_paths != 0);
}

// Blocks handed out in order to the workers. Each renders its block into its
// own buffer and parks it; whoever completes the oldest unwritten block
// writes it and every parked block that follows, outside the lock. At most
// `window` blocks are in flight, which bounds the memory of parked buffers.
class BlockQueue {
 public:
  BlockQueue(std::uint64_t blocks, std::uint64_t count, std::size_t window, std::size_t park_limit,
             CorpusWriter& out)
      : blocks_{blocks},
        count_{count},
        window_{window},
        park_limit_{park_limit},
        slots_(window),
        parked_(window, false),
        out_{out} {}

  // The next block to render, or nothing once all are handed out or the run stopped.
  std::optional<std::uint64_t> take() {
    std::unique_lock lock{mutex_};
    changed_.wait(lock, [&] { return stop_ || next_block_ >= blocks_ || has_room(); });
    if (stop_ || next_block_ >= blocks_) return std::nullopt;
    return next_block_++;
  }

  // The next block if the window has room for it now: for a worker that
  // still holds blocks, which must not wait for blocks that it holds itself.
  std::optional<std::uint64_t> try_take() {
    std::lock_guard lock{mutex_};
    if (stop_ || next_block_ >= blocks_ || !has_room()) return std::nullopt;
    return next_block_++;
  }

  // Whether the run ended early; cheap enough to ask often.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

  std::uint64_t paths_in(std::uint64_t block) const noexcept { return corpus::paths_in(count_, block); }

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
        parked_bytes_ += slots_[slot].size();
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
        set_stop();
        writing_ = false;
        changed_.notify_all();
        return;
      }
      written_paths_ += paths_in(next_write_);
      ++next_write_;
      out_.progress(written_paths_);
      changed_.notify_all();
      const std::size_t slot = next_write_ % window_;
      if (stop_ || next_write_ >= blocks_ || !parked_[slot]) break;
      parked_[slot] = false;
      parked_bytes_ -= slots_[slot].size();
      buffer.swap(slots_[slot]);
    }
    writing_ = false;
    changed_.notify_all();
  }

  // Ends the run early (a failed output, or a worker's error).
  void stop() {
    std::lock_guard lock{mutex_};
    set_stop();
    changed_.notify_all();
  }

 private:
  // Whether the next block may be handed out: it lies within the window, and
  // the finished blocks waiting for their turn do not hold too much.
  bool has_room() const noexcept {
    return next_block_ < next_write_ + window_ && parked_bytes_ <= park_limit_;
  }

  void set_stop() noexcept {
    stop_ = true;
    stopped_.store(true, std::memory_order_relaxed);
  }

  void stop_writing() {
    std::lock_guard lock{mutex_};
    set_stop();
    writing_ = false;
    changed_.notify_all();
  }

  const std::uint64_t blocks_, count_;
  const std::size_t window_, park_limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_block_ = 0;
  std::uint64_t next_write_ = 0;
  std::uint64_t written_paths_ = 0;
  std::size_t parked_bytes_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  std::atomic<bool> stopped_ = false;  // stop_, for reading without the lock
  std::vector<std::string> slots_;
  std::vector<bool> parked_;
  CorpusWriter& out_;
};

// Compresses finished blocks on a thread of its own, in the order they are
// handed in, and passes them to the queue: for a gzip output drawn on one
// thread, which would otherwise spend most of its time compressing.
class CompressThread {
 public:
  CompressThread(BlockQueue& queue, const CorpusWriter& out)
      : queue_{queue}, out_{out}, thread_{[this] { run(); }} {}
  CompressThread(const CompressThread&) = delete;
  CompressThread& operator=(const CompressThread&) = delete;
  ~CompressThread() { finish(); }

  // Takes `buffer` (it comes back empty) as block `block`'s rest.
  void push(std::uint64_t block, bool head, std::string& buffer) {
    std::lock_guard lock{mutex_};
    blocks_.push_back({block, head, std::move(buffer)});
    buffer.clear();
    changed_.notify_one();
  }

  // Compresses what is left and ends the thread; rethrows its error.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock{mutex_};
      done_ = true;
      changed_.notify_one();
    }
    thread_.join();
  }

  std::exception_ptr failure() const noexcept { return failure_; }

 private:
  struct Block {
    std::uint64_t block;
    bool head;
    std::string buffer;
  };

  void run() {
    try {
      std::unique_lock lock{mutex_};
      for (;;) {
        changed_.wait(lock, [&] { return done_ || !blocks_.empty(); });
        if (blocks_.empty()) return;
        Block next = std::move(blocks_.front());
        blocks_.pop_front();
        lock.unlock();
        out_.transform(next.buffer);
        queue_.complete(next.block, next.head, next.buffer);
        lock.lock();
      }
    } catch (...) {
      failure_ = std::current_exception();
      queue_.stop();
    }
  }

  BlockQueue& queue_;
  const CorpusWriter& out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;  // at most the queue's window
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: started once the rest is ready
};

// Hands a finished block to the queue, compressed here or by `compressor`.
inline void hand_in(const CorpusWriter& out, BlockQueue& queue, CompressThread* compressor,
                    std::uint64_t block, bool head, std::string& buffer) {
  if (compressor) return compressor->push(block, head, buffer);
  out.transform(buffer);  // on this worker, so compression scales with the threads
  queue.complete(block, head, buffer);
}

}  // namespace lorvane::corpus
