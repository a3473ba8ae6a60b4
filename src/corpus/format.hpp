// What a corpus is made of: the walk forms, the formats paths are written
// in, and where walks start. The tool's options and the Python module's
// arguments name them by these values.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvane::corpus {

enum class Format : std::uint8_t {
  tsv,         // the path's strings joined by tabs
  jsonl,       // one JSON array of strings per line
  text,        // tokens joined by spaces, whitespace in labels escaped (corpus/tokens.hpp)
  ids,         // token ids joined by spaces, with a vocabulary file (corpus/tokens.hpp)
  jsonl_text,  // {"text": "..."}: the text format's line as one JSON string
};

// The names of --format, by value.
inline constexpr std::string_view format_names[] = {"tsv", "jsonl", "text", "ids", "jsonl-text"};
inline std::string_view format_name(Format format) { return format_names[static_cast<int>(format)]; }

// How a walk is written: the module's path (start, relations, end), every
// entity (start, relation, entity, relation, ..., end), or entities only.
// The form changes only what is written, never the draws.
enum class Form : std::uint8_t { path, full, entities };
inline constexpr std::string_view form_names[] = {"path", "full", "entities"};
inline std::string_view form_name(Form form) { return form_names[static_cast<int>(form)]; }

// Where the walks start: a node drawn uniformly (the module's draw), one
// drawn uniformly from a list, or walk i from seeded rounds in which each
// listed entity starts one walk (corpus/starts.hpp).
enum class StartMode : std::uint8_t { anywhere, listed, each };

}  // namespace lorvane::corpus
