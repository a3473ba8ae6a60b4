// Where a corpus goes: the engine hands its bytes, in order, to a writer,
// and knows nothing else of files, terminals or signals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane::corpus {

class CorpusWriter {
 public:
  virtual ~CorpusWriter() = default;

  // Whether transform() changes buffers; if so, a one-thread run gives it
  // a thread of its own.
  virtual bool transforms() const noexcept { return false; }
  // Replaces a buffer by what is to be written for it (e.g. one gzip
  // member); called on the drawing threads, before write(), on buffers that
  // are later written whole and in order. Must be safe on any thread.
  virtual void transform(std::string& /*buffer*/) const {}
  // Writes the next bytes; false stops the run (the output failed or its
  // reader went away). Called by one thread at a time, in order.
  virtual bool write(std::string_view bytes) = 0;
  // How many paths are written so far; called after the writes, in order.
  virtual void progress(std::uint64_t /*paths*/) {}
};

}  // namespace lorvane::corpus
