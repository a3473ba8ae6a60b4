// The tool's side of the corpus engine: an output as the engine's writer,
// and the engine's options from the command line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "cli/progress.hpp"
#include "corpus/corpus.hpp"
#include "io/output.hpp"

namespace lorvane::cli {

// Writes to `out` (a .gz output's members compressed on the engine's
// threads) and moves `progress`, if given.
class OutputWriter final : public io::OutputWriter {
 public:
  explicit OutputWriter(io::Output& out, Progress* progress = nullptr)
      : io::OutputWriter{out}, progress_{progress} {}

  void progress(std::uint64_t paths) override {
    if (progress_) progress_->update(paths);
  }

 private:
  Progress* progress_;
};

// The corpus `args` ask for, starting from `list` (node ids; with
// --per-entity or --starts). The engine asks interrupted() between paths;
// LORVANE_SAMPLE_INTERLEAVE sets the blocks a worker draws at once (1: one
// at a time through draw_path, which the tests compare with).
corpus::CorpusOptions corpus_options(const SampleArgs& args, std::span<const std::uint32_t> list);

}  // namespace lorvane::cli
