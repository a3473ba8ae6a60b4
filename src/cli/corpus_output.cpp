/*
 * Turns the sample command's arguments into the corpus engine's options, copying most fields as
 * they are. The start mode is chosen from --per-entity and --starts, and the interleave width is
 * read from LORVANE_SAMPLE_INTERLEAVE.
 */
#include "cli/corpus_output.hpp"

#include <cstdlib>

#include "cli/interrupt.hpp"

namespace lorvane::cli {

corpus::CorpusOptions corpus_options(const SampleArgs& args, std::span<const std::uint32_t> list) {
  corpus::CorpusOptions options;
  options.form = args.form;
  options.format = args.format;
  options.mean = args.mean;
  options.max_len = args.max_len;
  options.length = args.length;
  options.law = args.law;
  options.seed = args.seed;
  options.count = args.count;
  // --per-entity takes precedence over --starts. start_list is set in every case, so with both
  // flags the each mode walks from the listed entities.
  if (args.per_entity) {
    options.starts = corpus::StartMode::each;
    options.walks_per_entity = args.walks_per_entity;
  } else if (!args.starts_file.empty()) {
    options.starts = corpus::StartMode::listed;
  }
  options.start_list = list;
  options.single_stream = args.single_stream;
  options.threads = args.threads;
  options.stop = interrupt_check();
  // Only a value made entirely of digits is taken: "8" gives 8, "0" gives 1, and "4x" or an empty
  // value leave the engine's default.
  if (const char* text = std::getenv("LORVANE_SAMPLE_INTERLEAVE"); text && *text) {
    char* end = nullptr;
    const unsigned long width = std::strtoul(text, &end, 10);
    if (*end == '\0') options.interleave = width == 0 ? 1 : width;  // the engine caps it
  }
  return options;
}

}  // namespace lorvane::cli
