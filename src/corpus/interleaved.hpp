// The multi-block drawing of a run's worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corpus/block_queue.hpp"
#include "corpus/runner.hpp"
#include "cursor.hpp"
#include "platform.hpp"

namespace lorvane::corpus {

// A worker that draws several blocks at once. A walk's step waits on memory
// three times (its node's run, the entry drawn in it, the labels written),
// so each block's path advances one stage per visit, round-robin over the
// blocks, and every stage asks the cache for what the block's next stage
// reads. Each block keeps its own stream, and its draws are draw_path's,
// made by the same functions (draw_path_length, pick_start, then a
// WalkCursor's steps); it renders into its own buffer in its own order. Buffers are written in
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
      if (job_.options.stop() || queue_.stopped()) return queue_.stop();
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
  // A weighted or second-order step draws over several visits (`draw`,
  // WalkCursor::Staged).
  enum class Stage : std::uint8_t { idle, node, draw, take, end, close, done };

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
    // The path being drawn: the walk (the start node is still to be written
    // until it walked a step), the last edge taken and its direction
    // (written once the label of the node reached is fetched), the step drawn.
    WalkCursor walk;
    Edge edge{};
    bool forward = false;
    KG::Pick pick{};
    WalkCursor::Staged staged;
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
    walk.rng = ChaCha20{block_key(job_.options.seed, block)};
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
    const std::uint64_t path_len = job_.law.draw_length(walk.rng);
    walk.renderer.begin(path_len);
    const std::uint32_t start =
        pick_start<S>(kg, job_.starts.list, walk.cursor ? &*walk.cursor : nullptr, walk.path, walk.rng);
    ++walk.path;
    walk.walk = WalkCursor{start, path_len};
    kg.prefetch_node(start);
    walk.stage = Stage::node;
  }

  void visit(Walk& walk) {
    const KG& kg = job_.kg;
    switch (walk.stage) {
      case Stage::node: {
        // The node's run and where its label lies are in the cache: fetch
        // the labels to write next, and draw the step.
        if constexpr (F != Format::ids) {
          if (!walk.walk.walked() || W != Form::path || walk.walk.done())
            prefetch(kg.node_labels()[walk.walk.node()].data());
          if (W != Form::entities && walk.walk.walked()) prefetch(kg.edge_labels()[walk.edge.label].data());
        }
        if (walk.walk.done()) {
          walk.stage = Stage::end;
          return;
        }
        if (WalkCursor::stages(job_.law.walk)) {
          if (walk.walk.begin(kg, job_.law.walk, walk.rng, walk.staged, walk.pick)) return drawn(walk);
          walk.stage = Stage::draw;
          return;
        }
        walk.pick = walk.walk.draw(kg, job_.law.walk, walk.rng);
        return drawn(walk);
      }
      case Stage::draw:
        if (walk.walk.step(kg, job_.law.walk, walk.rng, walk.staged, walk.pick)) drawn(walk);
        return;
      case Stage::take:
        write_pending(walk);
        walk.edge = walk.walk.take(kg, walk.pick);
        walk.forward = walk.pick.forward;
        kg.prefetch_node(walk.walk.node());
        if (!job_.law.walk.module_law()) walk.walk.prefetch_law(kg, job_.law.walk);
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
        walk.renderer.node(walk.walk.node());
        begin_path(walk);
        return;
      case Stage::idle:
      case Stage::done: return;
    }
  }

  // After a step's draw: its entry is asked for, to be taken next, unless
  // the walk stopped at a dead end.
  void drawn(Walk& walk) {
    if (walk.walk.done()) {
      walk.stage = Stage::end;
      return;
    }
    job_.kg.prefetch_entry(walk.pick.entry);
    walk.stage = Stage::take;
  }

  // Writes the start node, or the last edge taken and the node it reached.
  void write_pending(Walk& walk) {
    if (!walk.walk.walked()) {
      walk.renderer.node(walk.walk.node());
    } else {
      walk.renderer.edge(walk.edge.label, walk.forward, walk.walk.node());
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
    job_.out.transform(walk.buffer);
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

}  // namespace lorvane::corpus
