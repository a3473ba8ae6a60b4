// DATA as every front that reads a triples file by name reads it: a file or
// a stream, plain or gzip-, bzip2- or zstd-compressed (found by its magic
// bytes, not its name), TSV or N-Triples/N-Quads, its first lines skipped, its first text sniffed, its bytes
// counted and hashed as they are read. Used by the tool and by lorvane_walks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "graph.hpp"
#include "io/ntriples.hpp"
#include "workers.hpp"

namespace lorvane::io {

// What a manifest says of the input: its bytes as read (compressed, for
// gzip) and their SHA-256.
struct InputFacts {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The syntax of DATA's text.
enum class DataFormat : std::uint8_t { tsv, ntriples, nquads };

// The syntax a file's name suggests: .nt and .ttl (Turtle's N-Triples
// subset) N-Triples, .nq N-Quads, each also under .gz, .bz2 or .zst;
// anything else TSV.
DataFormat format_for_name(std::string_view name) noexcept;

// How to read DATA. Lines skipped still count in the line numbers and byte
// offsets of errors.
struct DataRequest {
  std::uint64_t skip_lines = 0;
  unsigned threads = 1;  // at most one per 8 MiB of a plain file (threads_for_input)
  StopCheck stop;        // asked between chunks
  std::atomic<std::uint64_t>* bytes_read = nullptr;  // if given, counts the bytes read, on any thread
  InputFacts* facts = nullptr;                       // if given, gets the input's size and checksum
  // If above 0: field N of every line is its triple's weight, put per entry
  // into `entry_weights` (io/weight_column.hpp). The text is then read in
  // order, as with lines to skip.
  std::uint32_t weights_column = 0;
  std::vector<double>* entry_weights = nullptr;
  // N-Triples and N-Quads (io/ntriples_line.hpp): literals kept or left out,
  // the graphs kept, and if given, what was left out.
  DataFormat format = DataFormat::tsv;
  bool keep_literals = false;
  std::vector<std::string> graphs;
  RdfCounts* rdf_counts = nullptr;
};

// Loads the graph from `stream` (`size`: a regular file's size, else 0),
// whose messages name it `name`. A plain regular file read whole on several
// threads is read at offsets; anything else in order. Returns the core's
// error, or an I/O error with `failure` set to the input's own message (a
// damaged gzip stream, a text that is surely not triples), whichever comes
// first in the text.
Error read_data(std::FILE* stream, std::uint64_t size, std::string_view name, const DataRequest& request,
                KG& kg, std::string& failure);

}  // namespace lorvane::io
