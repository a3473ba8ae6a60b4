// The triples file: lines cut at LF (one trailing CR removed), fields cut at
// TAB, the first three fields of every line a triple.
//
// The file is read in chunks into one reused buffer, each chunk checked to be
// UTF-8 and parsed while it is in the cache; the file's text is never held
// whole.
//
// Reading interns the labels as it goes: each distinct entity label and each
// distinct relation label is stored once, and a triple is three label ids.
// Entities are numbered in the order their labels first occur, reading the
// lines in order and, within a line, the head before the tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "error.hpp"
#include "triples.hpp"
#include "workers.hpp"

namespace lorvane {

enum class TripleOrder : std::uint8_t { HRT = 0, HTR = 1 };

inline constexpr std::size_t default_chunk_bytes = std::size_t{1} << 20;

// How a read goes. With `threads` > 1 the parts of the input are checked,
// parsed and interned on that many threads (at most max_load_threads) and
// merged in input order: the result, and the error if any, are those of one
// thread. `stop` is asked once per chunk, on the calling thread.
struct ReadOptions {
  TripleOrder order = TripleOrder::HRT;
  std::uint64_t triple_limit = max_triples;
  std::size_t chunk_bytes = default_chunk_bytes;
  unsigned threads = 1;
  StopCheck stop;
};

Error read_triples(std::FILE* stream, std::uint64_t size_hint, const ReadOptions& options, Triples& out);
Error read_triples(std::string_view text, const ReadOptions& options, Triples& out);

// Reads `stream` into `out`, `chunk_bytes` at a time; `size_hint` (the
// file's size, or 0) only sizes the arrays and, for a small file, the
// chunks. The errors, the first of these
// kinds that applies: the stream cannot be read; the bytes are not UTF-8
// (the first bad byte); more than `triple_limit` lines; a line with fewer
// than three fields (the first such line, with its field count). Reading
// stops at the first byte that is not UTF-8, so a read failure after it is
// not seen. A stop asked for gives ErrorKind::interrupted.
Error read_triples(std::FILE* stream, std::uint64_t size_hint, TripleOrder order, Triples& out,
                   std::uint64_t triple_limit = max_triples, std::size_t chunk_bytes = default_chunk_bytes);

// The same over text in memory.
Error read_triples(std::string_view text, TripleOrder order, Triples& out,
                   std::uint64_t triple_limit = max_triples);

}  // namespace lorvane
