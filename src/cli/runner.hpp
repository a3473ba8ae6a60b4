// Draws the paths of `lorvane sample` and writes them, on one thread or many.
#pragma once

#include "cli/args.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/render.hpp"
#include "graph.hpp"
#include "random.hpp"

namespace lorvane::cli {

// What a run draws and where it goes. `escapes` is set for jsonl only.
struct Job {
  const KG& kg;
  const JsonEscapes* escapes;
  Poisson poi;
  const SampleArgs& args;
  Output& out;
  Progress& progress;
};

// Writes `job.args.count` paths to `job.out`, rendered in `job.args.format`.
// With one thread they come from the seed's stream, exactly the module's
// paths; with more, in fixed blocks each drawn from its own stream, written
// in block order. Stops early once the output fails.
void write_paths(const Job& job);

}  // namespace lorvane::cli
