// Draws the paths of `lorvane sample` and writes them, on one thread or many.
#pragma once

#include <cstdint>
#include <span>

#include "cli/args.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "corpus/render.hpp"
#include "corpus/starts.hpp"
#include "graph.hpp"
#include "random.hpp"
#include "walk.hpp"

namespace lorvane::cli {

// Where the walks start: a node drawn uniformly (the module's draw), one
// drawn uniformly from `list`, or walk i from `rounds` (each listed entity N
// times).
enum class StartMode : std::uint8_t { anywhere, listed, each };

struct Starts {
  StartMode mode = StartMode::anywhere;
  std::span<const std::uint32_t> list;
  StartRounds* rounds = nullptr;  // for `each`
};

// What a run draws and where it goes. `escapes` is set for jsonl only.
struct Job {
  const KG& kg;
  const JsonEscapes* escapes;
  Poisson poi;
  Starts starts;
  std::uint64_t count;
  const SampleArgs& args;
  Output& out;
  Progress& progress;
};

// Writes `job.count` paths to `job.out` in `job.args.format` and form. Path
// i is drawn from the stream of its block of block_paths (block_key in
// walk.hpp; with --single-stream all from the seed's stream, the module's),
// so the output never depends on the thread count; each thread draws several
// blocks at once, and blocks are written in order, a .gz output one gzip
// member per block. Stops early once the output fails.
void write_paths(const Job& job);

}  // namespace lorvane::cli
