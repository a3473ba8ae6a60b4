#include "cli/manifest.hpp"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "corpus/render.hpp"

#ifndef LORVANE_VERSION
#define LORVANE_VERSION "unknown"
#endif

namespace lorvane::cli {
namespace {

using corpus::json_string;

std::string output_json(const std::string& name, const OutputFacts& facts) {
  return "{\"name\": " + json_string(name) +
         ", \"bytes\": " + (facts.known ? std::to_string(facts.bytes) : "null") +
         ", \"sha256\": " + (facts.known ? "\"" + facts.sha256 + "\"" : "null") + "}";
}

}  // namespace

std::vector<OptionValue> sample_options(const SampleArgs& args) {
  const auto number = [](std::uint64_t value) { return std::to_string(value); };
  const auto string_or_null = [](const std::string& value) {
    return value.empty() ? "null" : json_string(value);
  };
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  const auto shortest = [](double value) {  // the shortest text that reads back as the same double
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
  };
  const std::string mean = shortest(args.mean);
  const auto labels = [](const std::vector<std::string>& list) {  // the comma list, as given again
    std::string text;
    for (const std::string& label : list) text.append(text.empty() ? "" : ",").append(label);
    return json_string(text);
  };
  return {
      {"count", args.per_entity ? "null" : number(args.count)},  // --per-entity sets the count
      {"mean", args.length ? "null" : mean},                     // --length excludes them
      {"max", args.length ? "null" : number(args.max_len)},
      {"seed", number(args.seed)},
      {"threads", number(args.threads)},
      {"output", json_string(args.output)},
      {"format", json_string(format_name(args.format))},
      {"quiet", flag(args.quiet)},
      // Output and input files.
      {"vocab", string_or_null(args.vocab)},
      {"manifest", string_or_null(args.manifest)},
      {"skip-lines", number(args.skip_lines)},
      // Walks, starts and streams.
      {"form", json_string(form_name(args.form))},
      {"starts", string_or_null(args.starts_file)},
      {"per-entity", args.per_entity ? number(args.walks_per_entity) : "null"},
      {"single-stream", flag(args.single_stream)},
      {"verbose", flag(args.verbose)},
      // The walk's law.
      {"length", args.length ? number(*args.length) : "null"},
      {"steps", json_string(step_names[args.law.plain])},
      {"direction", json_string(direction_names[static_cast<int>(args.law.direction)])},
      {"dead-ends", json_string(dead_end_names[static_cast<int>(args.law.dead_end)])},
      {"p", shortest(args.law.p)},
      {"q", shortest(args.law.q)},
      // The lists as given; the files' labels are the files'.
      {"keep-relations",
       args.relations.keep_given && args.keep_relations_file.empty() ? labels(args.relations.keep) : "null"},
      {"drop-relations", args.relations.drop.empty() ? "null" : labels(args.relations.drop)},
      {"keep-relations-file", string_or_null(args.keep_relations_file)},
      {"drop-relations-file", string_or_null(args.drop_relations_file)},
      {"weights-column", args.weights_column ? number(args.weights_column) : "null"},
  };
}

std::string stream_rule(const SampleArgs& args) {
  std::string rule =
      args.single_stream
          ? "one stream: the module's PathSampler(DATA, mean, max, seed), call for call, on one thread"
          : "blocks of 1024 paths: block b is drawn as PathSampler(DATA, mean, max, derive(seed, b)) draws, "
            "derive(seed, b) being output b + 1 of SplitMix64 started from seed";
  if (args.length || !args.law.module_law())
    rule +=
        "; each block's stream drawn in the order of the walk law of the options (docs/cli.md), "
        "not PathSampler's";
  if (args.per_entity)
    rule +=
        "; the starts of round r (one walk per entity) in the order of a Fisher-Yates shuffle by ChaCha20 "
        "keyed with seed (bytes 0-7) and r + 1 (bytes 8-15), big-endian";
  return rule;
}

std::string manifest_json(const SampleArgs& args, const InputFacts& input, const RunRecord& run) {
  std::string options;
  for (const OptionValue& option : sample_options(args))
    options.append(options.empty() ? "\n" : ",\n")
        .append("    ")
        .append(json_string(option.name))
        .append(": ")
        .append(option.json);
  char wall[32];
  std::snprintf(wall, sizeof wall, "%.6f", run.wall_seconds);
  return "{\n"
         "  \"tool\": \"lorvane\",\n"
         "  \"version\": \"" LORVANE_VERSION
         "\",\n"
         "  \"command\": \"sample\",\n"
         "  \"input\": {\"name\": " +
         json_string(args.data) + ", \"bytes\": " + std::to_string(input.bytes) + ", \"sha256\": \"" +
         input.sha256 +
         "\"},\n"
         "  \"options\": {" +
         options +
         "\n  },\n"
         "  \"seed\": " +
         std::to_string(args.seed) +
         ",\n"
         "  \"stream\": " +
         json_string(stream_rule(args)) +
         ",\n"
         "  \"walks\": " +
         std::to_string(run.walks) +
         ",\n"
         "  \"triples_walked\": " +
         std::to_string(run.triples_walked) +
         ",\n"
         "  \"outputs\": {\n"
         "    \"output\": " +
         output_json(args.output, run.output) +
         ",\n"
         "    \"vocab\": " +
         (run.vocab ? output_json(args.vocab, *run.vocab) : "null") +
         "\n"
         "  },\n"
         "  \"wall_seconds\": " +
         wall +
         "\n"
         "}\n";
}

}  // namespace lorvane::cli
