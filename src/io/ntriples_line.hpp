// One line of N-Triples or N-Quads (W3C RDF 1.1 grammar) turned into one
// line of the reader's tab-separated triples: head, relation, tail.
//
// Labels: an IRI without its angle brackets, its \u and \U escapes decoded;
// a blank node as written (_:x); a literal, when kept, in N-Triples form
// ("text" with ", \, tab, line feed, carriage return, backspace and form
// feed escaped, every other character as itself, then @lang as written or
// ^^<datatype IRI>). No label holds a tab or a line feed, so the output is
// the reader's text. Turtle beyond the N-Triples subset (directives,
// prefixed names, ';' and ',' lists, 'a', ...) is refused by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::io {

enum class RdfSyntax : std::uint8_t { ntriples, nquads };

struct RdfOptions {
  RdfSyntax syntax = RdfSyntax::ntriples;
  bool keep_literals = false;  // false: a triple whose object is a literal is left out
  // N-Quads: if not empty, only the triples of these graphs are kept (their
  // labels as above; the empty label is the default graph), sorted.
  std::vector<std::string> graphs;
};

// What became of one line.
enum class LineOutcome : std::uint8_t { triple, none, literal_left_out, graph_left_out, error };

// Appends the line's triple to `out` (nothing unless the outcome is
// `triple`); on an error, `what` says what is wrong. `line` holds no line
// feed and is valid UTF-8.
LineOutcome translate_line(std::string_view line, const RdfOptions& options, std::string& out,
                           std::string& what);

}  // namespace lorvane::io
