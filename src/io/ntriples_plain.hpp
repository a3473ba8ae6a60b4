// The common N-Triples line, `<IRI> <IRI> <IRI> .` with single spaces and
// nothing in its IRIs to decode or refuse, turned into the reader's line at
// once. Any other line is left to the full parse (io/ntriples_line.hpp),
// which gives such a line the same text.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::io {

// Appends the line's "head\trelation\ttail\n" to `out` and returns true if
// `line` is such a line; else appends nothing and returns false.
bool plain_triple(std::string_view line, std::string& out);

}  // namespace lorvane::io
