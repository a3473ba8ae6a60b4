#include "corpus/runner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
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
// A worker whose blocks hold more than this draws only its lowest block
// until they hold less; finished blocks waiting for their turn hold at
// most about this much per thread before no new block is handed out.
constexpr std::size_t hold_bytes = std::size_t{16} << 20;

// Blocks a worker draws at once by default, and at most.
constexpr std::size_t default_interleave = 16;
constexpr std::size_t max_interleave = 64;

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

// --single-stream: one stream on one thread, one buffer written (a gzip
// member for .gz) whenever it holds flush_bytes.
template <Format F, Form W>
void sample_one_stream(const Job& job) {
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
  ChaCha20 rng{ChaCha20::seed_from(job.args.seed)};
  for (std::uint64_t block = 0, done = 0; done < job.count; ++block) {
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
  BlockQueue(std::uint64_t blocks, std::uint64_t count, std::size_t window, std::size_t park_limit,
             Output& out, Progress& progress)
      : blocks_{blocks},
        count_{count},
        window_{window},
        park_limit_{park_limit},
        slots_(window),
        parked_(window, false),
        out_{out},
        progress_{progress} {}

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
      progress_.update(written_paths_);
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
  Output& out_;
  Progress& progress_;
};

// Compresses finished blocks on a thread of its own, in the order they are
// handed in, and passes them to the queue: for a gzip output drawn on one
// thread, which would otherwise spend most of its time compressing.
class CompressThread {
 public:
  CompressThread(BlockQueue& queue, const Output& out)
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
        out_.compress(next.buffer);
        queue_.complete(next.block, next.head, next.buffer);
        lock.lock();
      }
    } catch (...) {
      failure_ = std::current_exception();
      queue_.stop();
    }
  }

  BlockQueue& queue_;
  const Output& out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;  // at most the queue's window
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: started once the rest is ready
};

// Hands a finished block to the queue, compressed here or by `compressor`.
void hand_in(const Output& out, BlockQueue& queue, CompressThread* compressor, std::uint64_t block, bool head,
             std::string& buffer) {
  if (compressor) return compressor->push(block, head, buffer);
  out.compress(buffer);  // on this worker, so compression scales with the threads
  queue.complete(block, head, buffer);
}

// A worker that draws several blocks at once. A walk's step waits on memory
// three times (its node's run, the entry drawn in it, the labels written),
// so each block's path advances one stage per visit, round-robin over the
// blocks, and every stage asks the cache for what the block's next stage
// reads. Each block keeps its own stream, so its draws come in draw_path's
// order (KG::walk: the length, the start, then pick_edge per step), and
// renders into its own buffer in its own order. Buffers are written in
// block order by the queue.
template <Format F, Form W, StartMode S>
class InterleavedWorker {
 public:
  InterleavedWorker(const Job& job, BlockQueue& queue, CompressThread* compressor, std::uint64_t window,
                    std::size_t width)
      : job_{job}, queue_{queue}, compressor_{compressor}, window_{window} {
    for (std::size_t i = 0; i < width; ++i) walks_.push_back(std::make_unique<Walk>(job));
  }

  // Draws blocks until none is left or the run stopped.
  void run() {
    bool room = true;  // whether the queue had a block at the last ask
    for (;;) {
      if (room && !fill(room)) return;
      if (active_ == 0) return;
      if (interrupted() || queue_.stopped()) return queue_.stop();
      for (const std::unique_ptr<Walk>& slot : walks_) {
        Walk& walk = *slot;
        if (walk.stage == Stage::idle || walk.parked || (held_ > hold_bytes && &walk != lowest_)) continue;
        const std::size_t before = walk.buffer.size();
        visit(walk);
        held_ += walk.buffer.size() - before;
        if (walk.stage == Stage::done) {
          if (!finish(walk)) return;
          room = true;
        } else if (walk.buffer.size() >= spill_bytes) {
          if (&walk != lowest_) walk.parked = true;  // spilled once it is the lowest
          else if (!spill(walk)) return;
        }
      }
    }
  }

 private:
  // What a block's next visit does: draw a step from the node reached (its
  // run was fetched ahead), take the step drawn (its entry was fetched
  // ahead), or end the path. `close` ends a path whose last item filled the
  // buffer, so that it is spilled right after that item, as draw_path's sink
  // spills.
  enum class Stage : std::uint8_t { idle, node, take, end, close, done };

  struct NoFlush {
    bool operator()() const noexcept { return true; }
  };
  using Renderer = PathRenderer<F, W, NoFlush>;

  struct Walk {
    explicit Walk(const Job& job)
        : rng{ChaCha20::seed_from(0)}, renderer{job.kg, job.escapes, buffer, SIZE_MAX, no_flush} {
      if (job.starts.rounds) cursor.emplace(*job.starts.rounds);
    }

    std::uint64_t block = 0;
    ChaCha20 rng;
    std::string buffer;
    NoFlush no_flush;
    Renderer renderer;
    std::optional<RoundCursor> cursor;
    bool head = false;    // spilled: its later writes need not wait
    bool parked = false;  // full, waiting to be the lowest block to spill
    Stage stage = Stage::idle;
    std::uint64_t path = 0, end = 0;  // the next path to draw, the block's end
    // The path being drawn: the node reached, the edges left to walk, the
    // last edge taken and its direction (written once the node's label is
    // fetched), whether the start node is still to be written.
    std::uint32_t node = 0;
    std::uint64_t steps_left = 0;
    Edge edge{};
    bool forward = false;
    bool first = true;
    KG::Pick pick{};
  };

  // Gives every idle walk a block, as long as the queue has one now (or,
  // with no block in hand, waits for one). False once the run stopped.
  bool fill(bool& room) {
    for (const std::unique_ptr<Walk>& slot : walks_) {
      Walk& walk = *slot;
      if (walk.stage != Stage::idle) continue;
      const std::optional<std::uint64_t> block = active_ == 0 ? queue_.take() : queue_.try_take();
      if (!block) {
        room = false;
        return !queue_.stopped();
      }
      start_block(walk, *block);
    }
    return true;
  }

  void start_block(Walk& walk, std::uint64_t block) {
    walk.block = block;
    walk.rng = ChaCha20{block_key(job_.args.seed, block)};
    walk.head = walk.parked = false;
    walk.path = block * block_paths;
    walk.end = walk.path + queue_.paths_in(block);
    if constexpr (S == StartMode::each) {
      const std::uint64_t lag = std::min(walk.path, window_ * block_paths);
      job_.starts.rounds->forget_before((walk.path - lag) / job_.starts.rounds->size());
    }
    if (active_++ == 0) lowest_ = &walk;  // blocks come in order: a later one is never the lowest
    begin_path(walk);
  }

  // Draws the next path's length and start, as draw_path does.
  void begin_path(Walk& walk) {
    if (walk.path == walk.end) {
      walk.stage = Stage::done;
      return;
    }
    const KG& kg = job_.kg;
    const std::uint64_t path_len = path_length(job_.poi(walk.rng), job_.args.max_len);
    walk.renderer.begin(path_len);
    if constexpr (S == StartMode::anywhere) walk.node = kg.select_node(walk.rng);
    else if constexpr (S == StartMode::listed)
      walk.node = job_.starts.list[uniform(walk.rng, job_.starts.list.size())];
    else walk.node = walk.cursor->start(walk.path);
    ++walk.path;
    walk.steps_left = path_len;
    walk.first = true;
    kg.prefetch_node(walk.node);
    walk.stage = Stage::node;
  }

  void visit(Walk& walk) {
    const KG& kg = job_.kg;
    switch (walk.stage) {
      case Stage::node: {
        // The node's run and where its label lies are in the cache: fetch
        // the labels to write next, and draw the step.
        if constexpr (F != Format::ids) {
          if (walk.first || W != Form::path || walk.steps_left == 0)
            prefetch(kg.node_labels()[walk.node].data());
          if (W != Form::entities && !walk.first) prefetch(kg.edge_labels()[walk.edge.label].data());
        }
        if (walk.steps_left == 0) {
          walk.stage = Stage::end;
          return;
        }
        walk.pick = kg.pick_edge(walk.node, walk.first ? KG::no_edge : kg.twin_position(walk.edge), walk.rng);
        kg.prefetch_entry(walk.pick.entry);
        walk.stage = Stage::take;
        return;
      }
      case Stage::take:
        write_pending(walk);
        walk.edge = kg.entry(walk.pick.entry);
        walk.forward = walk.pick.forward;
        walk.node = walk.edge.node;
        --walk.steps_left;
        kg.prefetch_node(walk.node);
        walk.stage = Stage::node;
        return;
      case Stage::end:
        write_pending(walk);
        if (walk.buffer.size() >= spill_bytes) {
          walk.stage = Stage::close;
          return;
        }
        [[fallthrough]];
      case Stage::close:
        walk.renderer.node(walk.node);
        begin_path(walk);
        return;
      case Stage::idle:
      case Stage::done: return;
    }
  }

  // Writes the start node, or the last edge taken and the node it reached.
  void write_pending(Walk& walk) {
    if (walk.first) {
      walk.renderer.node(walk.node);
      walk.first = false;
    } else {
      walk.renderer.edge(walk.edge.label, walk.forward, walk.node);
    }
  }

  // The walk of the lowest block in hand, which alone may wait for its turn to write.
  Walk* find_lowest() const noexcept {
    Walk* low = nullptr;
    for (const std::unique_ptr<Walk>& slot : walks_)
      if (slot->stage != Stage::idle && (!low || slot->block < low->block)) low = slot.get();
    return low;
  }

  bool spill(Walk& walk) {
    held_ -= walk.buffer.size();
    job_.out.compress(walk.buffer);
    if (queue_.spill(walk.block, walk.head, walk.buffer)) return true;
    queue_.stop();
    return false;
  }

  // Hands in a drawn block; then the new lowest block, if it waits to spill, spills.
  bool finish(Walk& walk) {
    if constexpr (S == StartMode::each)
      job_.starts.rounds->prepare((walk.end - 1) / job_.starts.rounds->size() + 1);
    held_ -= walk.buffer.size();
    hand_in(job_.out, queue_, compressor_, walk.block, walk.head, walk.buffer);
    walk.stage = Stage::idle;
    --active_;
    if (&walk != lowest_) return true;
    lowest_ = find_lowest();
    if (!lowest_ || !lowest_->parked) return true;
    lowest_->parked = false;
    return spill(*lowest_);
  }

  const Job& job_;
  BlockQueue& queue_;
  CompressThread* compressor_;
  std::uint64_t window_;
  std::vector<std::unique_ptr<Walk>> walks_;
  std::size_t active_ = 0;
  Walk* lowest_ = nullptr;  // the lowest block in hand
  std::size_t held_ = 0;    // bytes in the buffers of the blocks in hand
};

template <Format F, Form W>
void sample_worker(const Job& job, BlockQueue& queue, CompressThread* compressor, std::uint64_t window) {
  std::string buffer;
  PathDrawer drawer{job, window};
  while (const std::optional<std::uint64_t> block = queue.take()) {
    bool head = false;
    auto spill = [&] {
      job.out.compress(buffer);
      return queue.spill(*block, head, buffer);
    };
    PathRenderer<F, W, decltype(spill)> renderer{job.kg, job.escapes, buffer, spill_bytes, spill};
    ChaCha20 rng{block_key(job.args.seed, *block)};
    if (!drawer.draw(*block * block_paths, queue.paths_in(*block), rng, renderer)) {
      queue.stop();
      return;
    }
    hand_in(job.out, queue, compressor, *block, head, buffer);
  }
}

// How many blocks each worker draws at once: LORVANE_SAMPLE_INTERLEAVE if
// set (1: one block at a time through draw_path, which the tests compare
// with), else 8.
std::size_t interleave_width() {
  const char* text = std::getenv("LORVANE_SAMPLE_INTERLEAVE");
  if (!text || !*text) return default_interleave;
  char* end = nullptr;
  const unsigned long width = std::strtoul(text, &end, 10);
  return *end == '\0' ? std::clamp<unsigned long>(width, 1, max_interleave) : default_interleave;
}

template <Format F, Form W>
void run_worker(const Job& job, BlockQueue& queue, CompressThread* compressor, std::uint64_t window,
                std::size_t width) {
  if (width == 1) return sample_worker<F, W>(job, queue, compressor, window);
  switch (job.starts.mode) {
    case StartMode::anywhere:
      return InterleavedWorker<F, W, StartMode::anywhere>{job, queue, compressor, window, width}.run();
    case StartMode::listed:
      return InterleavedWorker<F, W, StartMode::listed>{job, queue, compressor, window, width}.run();
    case StartMode::each:
      return InterleavedWorker<F, W, StartMode::each>{job, queue, compressor, window, width}.run();
  }
}

// Blocks on `threads` threads, this one among them.
template <Format F, Form W>
void sample_threads(const Job& job, std::uint64_t threads) {
  const std::uint64_t blocks = job.count / block_paths + (job.count % block_paths != 0);
  const std::size_t width = interleave_width();
  // Blocks in hand, and as many again finished and waiting for their turn.
  const std::uint64_t window = 2 * width * threads;
  const std::size_t park_limit = hold_bytes * threads;
  BlockQueue queue{blocks, job.count, static_cast<std::size_t>(window), park_limit, job.out, job.progress};
  // One thread would spend most of its time compressing: a second one does.
  std::optional<CompressThread> compressor;
  if (threads == 1 && job.out.compressed()) compressor.emplace(queue, job.out);
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    try {
      run_worker<F, W>(job, queue, compressor ? &*compressor : nullptr, window, width);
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
  if (compressor) {
    compressor->finish();
    if (!failure) failure = compressor->failure();
  }
  if (failure) std::rethrow_exception(failure);
}

template <Format F, Form W>
void write_paths_as(const Job& job) {
  if (job.args.single_stream) return sample_one_stream<F, W>(job);
  const std::uint64_t blocks = job.count / block_paths + (job.count % block_paths != 0);
  sample_threads<F, W>(job, std::max<std::uint64_t>(1, std::min(job.args.threads, blocks)));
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
