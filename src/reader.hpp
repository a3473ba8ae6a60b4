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
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "triples.hpp"
#include "workers.hpp"

namespace lorvane {

enum class TripleOrder : std::uint8_t { HRT = 0, HTR = 1 };

inline constexpr std::size_t default_chunk_bytes = std::size_t{1} << 20;

// What reading needs besides the bytes. With `threads` > 1 the parts of the
// input are checked and parsed on that many threads (at most
// max_load_threads), and their labels interned by hash partition, each
// partition by one thread in input order: the result, and the error if
// any, are those of one thread. `stop` is asked once per chunk, on the
// calling thread; a stop gives ErrorKind::interrupted.
struct ReadOptions {
  TripleOrder order = TripleOrder::HRT;           // the order of a line's first three fields
  std::uint64_t triple_limit = max_triples;       // more lines than this is an error
  std::size_t chunk_bytes = default_chunk_bytes;  // asked of the source at a time
  unsigned threads = 1;                           // threads that read, 1: the calling one only
  StopCheck stop;                                 // asked once per chunk
};

// A thread of a load pays for its start and its share of the steps on about
// this much input: a smaller input loads faster on fewer threads.
inline constexpr std::uint64_t bytes_per_load_thread = std::uint64_t{8} << 20;

// The threads to load an input of `size` bytes on (0: not known), given
// `threads`: one per bytes_per_load_thread of it, at least one, at most
// `threads`.
unsigned threads_for_input(unsigned threads, std::uint64_t size) noexcept;

// Where the bytes come from: `fill(data, size, got)` stores up to `size`
// bytes at `data`, fewer only at the end of the input, or returns an error,
// which ends the input there: `got` then counts the bytes stored before
// the failure.
using ByteSource = std::function<Error(char* data, std::size_t size, std::size_t& got)>;

// Where the bytes come from when any of them can be read at any time, from
// any thread: `read_at(data, size, offset, got)` stores up to `size` bytes
// of the input from `offset` on at `data`, fewer only at the end of the
// input, or returns an error (`got`: the bytes stored before it).
using PositionalSource =
    std::function<Error(char* data, std::size_t size, std::uint64_t offset, std::size_t& got)>;

// A part of the reader's text as a PartSource makes it: whole lines (the
// last part of the input: all that is left).
struct SourcePart {
  std::string text;       // its bytes from `start` on; the reader may add bytes after them
  std::size_t start = 0;  // where in `text` its bytes begin
  std::size_t size = 0;
  bool last = false;  // the input ends with it
  std::string room;   // the source's own, kept from part to part
};

// Where the text comes from when any part of it can be made at any time,
// from any thread, as when each part is translated from a part of another
// text read at offsets: `make(index, chunk_bytes, part)` makes part `index`
// (from 0) of the text cut into parts of about `chunk_bytes` bytes, where
// every part is whole lines and a part past the text's end is empty and
// last; or returns an error, which ends the text in that part (`part`: its
// text before the failure).
using PartSource = std::function<Error(std::uint64_t index, std::size_t chunk_bytes, SourcePart& part)>;

// Reads part `index` of `source`, cut into parts of `chunk_bytes` bytes:
// the lines that begin in its bytes [index * chunk_bytes, (index + 1) *
// chunk_bytes), into `part.text` (from `part.start`). A failure ends the
// input in that part, which holds its bytes before the failure.
Error read_part(const PositionalSource& source, std::size_t chunk_bytes, std::uint64_t index,
                SourcePart& part);

// The bytes of a C stream (a read failure: an os error with its errno), of
// an open file read at offsets (the same), or of text in memory (which must
// outlive the source).
ByteSource stream_source(std::FILE* stream);
PositionalSource file_source_at(int descriptor);
ByteSource text_source(std::string_view text);

// Reads the bytes of `source` into `out`, a chunk at a time; `size_hint` (the
// input's size, or 0 if unknown) only sizes the arrays and, for a small
// input, the chunks. The errors, the first of these kinds that applies: the
// bytes are not UTF-8 (the first bad byte); the source's own; more than
// `triple_limit` lines; a line with fewer than three fields (the first such
// line, with its field count). A source's failure ends the input where it
// happens: a bad byte before it comes first (a character that it cuts is
// no bad byte), and reading stops at the first bad byte, so a failure after
// it is not seen. So the error is the same for every chunk size and thread
// count.
Error read_triples(const ByteSource& source, std::uint64_t size_hint, const ReadOptions& options,
                   Triples& out);

// The same from a source read at offsets: on several threads, each reads
// the parts it parses, in parts of `chunk_bytes` (a part: the lines that
// begin in its bytes), so no thread waits for the reading of all. The
// result, and the error if any, are still those of one thread, as long as
// the input does not change while it is read; if it does, the lines are
// some mix of its old and new bytes.
Error read_triples(const PositionalSource& source, std::uint64_t size_hint, const ReadOptions& options,
                   Triples& out);

// The same from a source made a part at a time: on several threads, each
// makes the parts it parses. The result, and the error if any, are those
// of one thread.
Error read_triples(const PartSource& source, std::uint64_t size_hint, const ReadOptions& options,
                   Triples& out);

}  // namespace lorvane
