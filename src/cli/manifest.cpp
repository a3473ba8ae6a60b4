#include "cli/manifest.hpp"

#include "corpus/render.hpp"

#ifndef LORVANE_VERSION
#define LORVANE_VERSION "unknown"
#endif

namespace lorvane::cli {

using corpus::json_string;

std::string manifest_json(const SampleArgs& args, const InputFacts& input, std::uint64_t walks,
                          std::uint64_t triples_walked) {
  std::string options;
  for (const OptionValue& option : sample_options(args))
    options.append(options.empty() ? "\n" : ",\n")
        .append("    ")
        .append(json_string(option.name))
        .append(": ")
        .append(option.json);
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
         std::to_string(walks) +
         ",\n"
         "  \"triples_walked\": " +
         std::to_string(triples_walked) +
         "\n"
         "}\n";
}

}  // namespace lorvane::cli
