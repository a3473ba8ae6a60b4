/*
 * Builds a run's manifest as JSON text by plain string joining. Text values are quoted through
 * json_string, while option and extra field values arrive as ready-made JSON and are inserted
 * unchanged. Helpers describe the random stream rule in words and turn doubles and possibly empty
 * strings into JSON values.
 */
#include "io/manifest.hpp"

#include <charconv>
#include <cstdio>

#include "corpus/render.hpp"

#ifndef LORVANE_VERSION
// Used when the build defines no version.
#define LORVANE_VERSION "unknown"
#endif

namespace lorvane::io {
namespace {

using corpus::json_string;

// Unknown facts give null for both bytes and sha256, e.g. {"name": "x", "bytes": null, "sha256":
// null}; any extra fields follow in order.
std::string facts_json(const OutputRecord& record, const std::vector<OptionValue>& more = {}) {
  const OutputFacts& facts = record.facts;
  std::string json = "{\"name\": " + json_string(record.name) +
                     ", \"bytes\": " + (facts.known ? std::to_string(facts.bytes) : "null") +
                     ", \"sha256\": " + (facts.known ? "\"" + facts.sha256 + "\"" : "null");
  for (const OptionValue& field : more)
    json.append(", ").append(json_string(field.name)).append(": ").append(field.json);
  return json + "}";
}

}  // namespace

std::string manifest_json(const ManifestRecord& record) {
  // Each option goes on its own line, four spaces in, with a comma before all but the first; no
  // options give an empty object spanning two lines.
  std::string options;
  for (const OptionValue& option : record.options)
    options.append(options.empty() ? "\n" : ",\n")
        .append("    ")
        .append(json_string(option.name))
        .append(": ")
        .append(option.json);
  char wall[32];
  // Six decimals: 1.5 seconds become 1.500000.
  std::snprintf(wall, sizeof wall, "%.6f", record.wall_seconds);
  return "{\n"
         "  \"tool\": " +
         json_string(record.tool) +
         ",\n"
         "  \"version\": \"" LORVANE_VERSION
         "\",\n"
         "  \"command\": " +
         json_string(record.command) +
         ",\n"
         "  \"input\": " +
         (record.input ? facts_json(*record.input, record.input_fields) : "null") +
         ",\n"
         "  \"options\": {" +
         options +
         "\n  },\n"
         "  \"seed\": " +
         std::to_string(record.seed) +
         ",\n"
         "  \"stream\": " +
         json_string(record.stream) +
         ",\n"
         "  \"walks\": " +
         std::to_string(record.walks) +
         ",\n"
         "  \"triples_walked\": " +
         std::to_string(record.triples_walked) +
         ",\n"
         "  \"outputs\": {\n"
         "    \"output\": " +
         facts_json(record.output) +
         ",\n"
         "    \"vocab\": " +
         (record.vocab ? facts_json(*record.vocab) : "null") +
         "\n"
         "  },\n"
         "  \"wall_seconds\": " +
         wall +
         "\n"
         "}\n";
}

// The base sentence depends on single_stream; the walk-law clause and then the per-entity clause
// are appended, each after a semicolon.
std::string stream_rule(bool single_stream, bool per_entity, bool other_law) {
  std::string rule =
      single_stream
          ? "one stream: the module's PathSampler(DATA, mean, max, seed), call for call, on one thread"
          : "blocks of 1024 paths: block b is drawn as PathSampler(DATA, mean, max, derive(seed, b)) draws, "
            "derive(seed, b) being output b + 1 of SplitMix64 started from seed";
  if (other_law)
    rule +=
        "; each block's stream drawn in the order of the walk law of the options (docs/cli.md), "
        "not PathSampler's";
  if (per_entity)
    rule +=
        "; the starts of round r (one walk per entity) in the order of a Fisher-Yates shuffle by ChaCha20 "
        "keyed with seed (bytes 0-7) and r + 1 (bytes 8-15), big-endian";
  return rule;
}

std::string json_double(double value) {
  char text[32];
  // Without a format, to_chars writes the shortest text that reads back as the same double.
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

std::string json_string_or_null(std::string_view value) {
  // An empty value becomes JSON null rather than an empty string.
  return value.empty() ? "null" : json_string(value);
}

}  // namespace lorvane::io
