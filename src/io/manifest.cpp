#include "cli/manifest.hpp"

#include <cstdio>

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
