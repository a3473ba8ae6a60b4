/*
 * Turns the parsed arguments of a sample run into the rows of its JSON manifest and hands the
 * whole record to io::manifest_json. sample_options spells each option as finished JSON text: bare
 * numbers, json_string quotes, true/false, or null where the option was not given or another
 * option overrides it. manifest_json adds the input's size and SHA-256, the seed, the stream rule
 * and the RunRecord's outputs, counts and wall time.
 */
#include "cli/manifest.hpp"

#include <string>
#include <vector>

#include "corpus/render.hpp"

namespace lorvane::cli {

using corpus::json_string;

std::vector<OptionValue> sample_options(const SampleArgs& args) {
  const auto number = [](std::uint64_t value) { return std::to_string(value); };
  // An empty string means the option was not given, so it becomes null rather than "".
  const auto string_or_null = [](const std::string& value) {
    return value.empty() ? "null" : json_string(value);
  };
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  const auto shortest = [](double value) { return io::json_double(value); };
  const std::string mean = shortest(args.mean);
  const auto labels = [](const std::vector<std::string>& list) {  // the comma list, as given again
    std::string text;
    // Joins with commas and no spaces, so {"a", "b"} becomes the single JSON string "a,b".
    for (const std::string& label : list) text.append(text.empty() ? "" : ",").append(label);
    return json_string(text);
  };
  const auto graph_list = [](const std::vector<std::string>& list) {
    std::string text;
    // The first label opens the array with "[" and later ones are separated by ", ": {"g1", "g2"}
    // gives ["g1", "g2"]. It is called only for a non-empty list.
    for (const std::string& label : list) text.append(text.empty() ? "[" : ", ").append(json_string(label));
    return text + "]";
  };
  // Indexed by the value of args.syntax.format, so its order follows that enum's.
  static constexpr const char* data_format_names[] = {"tsv", "nt", "nq"};
  // count is null under --per-entity, mean and max are null under --length, and weights-column 0
  // reads as not given. keep-relations is listed only when labels were given inline and no keep
  // file supplies them.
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
      {"parallel-edges", json_string(parallel_edges_names[static_cast<int>(args.law.parallel)])},
      // The lists as given; the files' labels are the files'.
      {"keep-relations",
       args.relations.keep_given && args.keep_relations_file.empty() ? labels(args.relations.keep) : "null"},
      {"drop-relations", args.relations.drop.empty() ? "null" : labels(args.relations.drop)},
      {"keep-relations-file", string_or_null(args.keep_relations_file)},
      {"drop-relations-file", string_or_null(args.drop_relations_file)},
      {"weights-column", args.weights_column ? number(args.weights_column) : "null"},
      // How DATA's text was read: the syntax as given (null: by its name),
      // and the N-Quads graphs kept, one label each.
      {"data-format",
       args.syntax.format ? json_string(data_format_names[static_cast<int>(*args.syntax.format)]) : "null"},
      {"keep-literals", flag(args.syntax.keep_literals)},
      {"graph", args.syntax.graphs.empty() ? "null" : graph_list(args.syntax.graphs)},
  };
}

std::string manifest_json(const SampleArgs& args, const io::InputFacts& input, const RunRecord& run) {
  // The input is marked known, with the size and hash the caller measured. The stream rule depends
  // on --single-stream, --per-entity and whether --length or a law other than the module's is in
  // use.
  io::ManifestRecord record{
      .tool = "lorvane",
      .command = "sample",
      .input = io::OutputRecord{args.data, {.known = true, .bytes = input.bytes, .sha256 = input.sha256}},
      .input_fields = {},
      .options = sample_options(args),
      .seed = args.seed,
      .stream = io::stream_rule(args.single_stream, args.per_entity, args.length || !args.law.module_law()),
      .walks = run.walks,
      .triples_walked = run.triples_walked,
      .output = {args.output, run.output},
      .vocab = {},
      .wall_seconds = run.wall_seconds};
  // The vocab row stays empty when the run wrote no vocabulary.
  if (run.vocab) record.vocab = io::OutputRecord{args.vocab, *run.vocab};
  return io::manifest_json(record);
}

}  // namespace lorvane::cli
