// The common N-Triples line, `<IRI> <IRI> <IRI> .` with single spaces and
// nothing in its IRIs to decode or refuse, turned into the reader's line at
// once. Any other line is left to the full parse (io/ntriples_line.hpp),
// which gives such a line the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::io {

// Appends the line's "head\trelation\ttail\n" to `out` and returns true if
// `line` is such a line; else appends nothing and returns false.
bool plain_triple(std::string_view line, std::string& out);

// The same for the run of such lines at the start of `text`, each with its
// line feed, written at `out + written` on (room for text.size() + 64
// bytes: a line's text is shorter, and may be written in blocks that reach
// up to 63 bytes past it), `written` counting them: returns the bytes of
// `text` they take, and adds them to `lines`.
std::size_t plain_triples(std::string_view text, char* out, std::size_t& written, std::uint64_t& lines);

}  // namespace lorvane::io
