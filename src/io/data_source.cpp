#include "io/data_source.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "io/decoders.hpp"
#include "io/ntriples_parts.hpp"
#include "io/sha256.hpp"
#include "io/weight_column.hpp"
#include "reader.hpp"
#include "scan.hpp"

namespace lorvane::io {
namespace {

// Compressed input is read this much at a time; the text's first this many
// bytes show whether it is text at all.
constexpr std::size_t raw_chunk_bytes = std::size_t{256} << 10;
constexpr std::size_t sniff_bytes = std::size_t{64} << 10;

// Other formats, by their first bytes: what a text that fails to load
// looks like when it begins with them.
struct Magic {
  std::string_view bytes, name;
};
constexpr Magic other_formats[] = {
    {"PK\x03\x04", "zip"},
    {"BZh", "bzip2"},
    {"\xFD"
     "7zXZ\x00",
     "xz"},
    {"\x28\xB5\x2F\xFD", "zstd"},
    {"7z\xBC\xAF\x27\x1C", "7z"},
    {"\x7F"
     "ELF",
     "ELF"},
    {"%PDF-", "PDF"},
};
constexpr std::string_view gzip_magic = "\x1F\x8B";

// bzip2's header ("BZh" and a level) and then a block's magic or an empty
// stream's end, in bytes that are not UTF-8 text: a text file that begins
// with those printable bytes (the magic "1AY&SY") stays text.
bool looks_like_bzip2(std::string_view head, bool all) {
  if (head.size() < 10 || !head.starts_with(bzip2_magic) || head[3] < '1' || head[3] > '9') return false;
  if (head.substr(4, 6) != "1AY&SY" && head.substr(4, 6) != "\x17\x72\x45\x38\x50\x90") return false;
  const Error utf8 = check_utf8(head);
  return (utf8 && (all || !ends_inside_a_character(utf8, head.size()))) ||
         head.find('\0') != std::string_view::npos;
}

// The input as the reader asks for it: read from the stream (counted and
// hashed as read), inflated if it is gzip, its first lines skipped, its
// first text checked to look like text. Failures of its own (corrupt gzip,
// not text) come to the reader as an I/O error and their message is kept in
// failure(); a failure of the stream or of gzip data comes after the text
// inflated before it, which the reader still checks.
class Input {
 public:
  Input(std::FILE* stream, std::string_view name, std::uint64_t skip_lines, bool checksum,
        std::atomic<std::uint64_t>* read_counter, unsigned threads)
      : stream_{stream}, name_{name}, skip_left_{skip_lines}, read_counter_{read_counter}, threads_{threads} {
    if (checksum) hash_.emplace();
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (gzip_) inflateEnd(&zlib_);
  }

  // Reads the first bytes and tells plain text from gzip, bzip2 (its
  // header, then a block or the end of an empty stream) and zstd.
  Error start() {
    raw_.resize(raw_chunk_bytes);
    if (Error error = read_raw(raw_.data(), raw_.size(), raw_end_)) return error;
    const std::string_view head{raw_.data(), raw_end_};
    const RawRead raw = [this](char* data, std::size_t size, std::size_t& got) {
      got = 0;
      for (std::size_t n = 1; got < size && n > 0; got += n)
        if (Error error = plain(data + got, size - got, n)) return error;
      return Error{};
    };
    if (head.starts_with(gzip_magic)) {
      gzip_ = true;
      if (inflateInit2(&zlib_, 15 + 16) != Z_OK) throw std::bad_alloc{};  // gzip members only
    } else if (looks_like_bzip2(head, raw_done_)) {
      bzip2_.emplace(raw, threads_);
    } else if (head.starts_with(zstd_magic)) {
      zstd_.emplace(raw);
    }
    return {};
  }

  // The reader's fill: `size` bytes at `data`, fewer only at the end.
  // On a failure, `got` counts the text before it.
  Error fill(char* data, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
      std::size_t n = 0;
      const Error error = text(data + got, size - got, n);
      const bool end = n == 0;
      if (skip_left_ > 0) n = drop_skipped(data + got, n);
      got += n;
      if (error) return error;
      if (end) break;
    }
    if (!checked_) {
      checked_ = true;
      if (Error error = check_looks_like_text({data, got}, got < size)) {
        got = 0;  // nothing comes before it
        return error;
      }
    }
    return {};
  }

  // Checks the first text as the first fill would, for a plain file read
  // at offsets instead.
  Error check_start() {
    checked_ = true;
    return check_looks_like_text({raw_.data(), raw_end_}, raw_done_);
  }

  bool compressed() const noexcept { return gzip_ || bzip2_ || zstd_; }
  const std::string& failure() const noexcept { return failure_; }
  std::uint64_t skipped_lines(std::uint64_t asked) const noexcept { return asked - skip_left_; }
  std::uint64_t skipped_bytes() const noexcept { return skipped_bytes_; }
  InputFacts facts() {
    return InputFacts{.bytes = bytes_read_, .sha256 = hash_ ? hash_->hex_digest() : std::string{}};
  }

 private:
  // Up to `size` bytes of the stream at `data`, all unless it ends first.
  Error read_raw(char* data, std::size_t size, std::size_t& got) {
    errno = 0;
    got = std::fread(data, 1, size, stream_);
    if (got < size && std::ferror(stream_))
      return Error{.kind = ErrorKind::os, .os_errno = errno ? errno : EIO};
    raw_done_ = got < size;
    bytes_read_ += got;
    if (read_counter_) read_counter_->fetch_add(got, std::memory_order_relaxed);
    if (hash_) hash_->update({data, got});
    return {};
  }

  // Up to `size` bytes of text at `data`; 0 only at its end. On a failure,
  // `got` counts the text before it.
  Error text(char* data, std::size_t size, std::size_t& got) {
    got = 0;
    if (bzip2_ || zstd_) {
      const Error error = bzip2_ ? bzip2_->read(data, size, got) : zstd_->read(data, size, got);
      const std::string& failure = bzip2_ ? bzip2_->failure() : zstd_->failure();
      if (error && !failure.empty()) return fail(failure);
      return error;
    }
    if (!gzip_) return plain(data, size, got);
    for (;;) {
      if (raw_pos_ == raw_end_ && !raw_done_) {
        raw_pos_ = 0;
        if (Error error = read_raw(raw_.data(), raw_.size(), raw_end_)) return error;
      }
      if (member_done_) {  // another member may follow
        if (raw_pos_ == raw_end_) {
          got = 0;
          return {};
        }
        inflateReset(&zlib_);
        member_done_ = false;
      }
      zlib_.next_in = reinterpret_cast<Bytef*>(raw_.data() + raw_pos_);
      zlib_.avail_in = static_cast<uInt>(raw_end_ - raw_pos_);
      zlib_.next_out = reinterpret_cast<Bytef*>(data);
      zlib_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, std::size_t{1} << 30));
      const uInt room = zlib_.avail_out;
      const int status = inflate(&zlib_, Z_NO_FLUSH);
      raw_pos_ = raw_end_ - zlib_.avail_in;
      got = room - zlib_.avail_out;
      if (status == Z_STREAM_END) member_done_ = true;
      else if (status == Z_MEM_ERROR) throw std::bad_alloc{};
      else if (status != Z_OK && status != Z_BUF_ERROR)
        return fail("corrupt gzip data (" + std::string(zlib_.msg ? zlib_.msg : "inflate failed") + ")");
      else if (got == 0 && raw_pos_ == raw_end_ && raw_done_)
        return fail("truncated gzip data (the stream ends inside a member)");
      if (got > 0) return {};
    }
  }

  // Up to `size` bytes of the stream as they are: those read by start()
  // first. 0 only at its end.
  Error plain(char* data, std::size_t size, std::size_t& got) {
    if (raw_pos_ < raw_end_) {
      got = std::min(size, raw_end_ - raw_pos_);
      std::memcpy(data, raw_.data() + raw_pos_, got);
      raw_pos_ += got;
      return {};
    }
    got = 0;
    return raw_done_ ? Error{} : read_raw(data, size, got);
  }

  // Drops the lines still to skip from the `n` bytes at `data`; returns
  // what is left, moved to the front.
  std::size_t drop_skipped(char* data, std::size_t n) {
    std::size_t i = 0;
    while (skip_left_ > 0) {
      const void* newline = std::memchr(data + i, '\n', n - i);
      if (!newline) {
        skipped_bytes_ += n;
        return 0;
      }
      i = static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1;
      --skip_left_;
    }
    std::memmove(data, data + i, n - i);
    skipped_bytes_ += i;
    return n - i;
  }

  // Refuses a text that its first bytes show will not load (a byte there
  // that is not UTF-8, or a first line of fewer than three fields) and that
  // looks like something else than text: another format's first bytes, a
  // NUL byte, or a byte that is not UTF-8 before the second TAB of its first
  // line. Any other text is left to the reader and its messages, so that
  // what the module loads is never refused. `all`: the text ends within
  // `text`.
  Error check_looks_like_text(std::string_view text, bool all) {
    const bool whole = all && text.size() <= sniff_bytes;
    text = text.substr(0, sniff_bytes);
    Error utf8 = check_utf8(text);
    if (!whole && ends_inside_a_character(utf8, text.size())) utf8 = {};  // the text goes on
    const std::size_t line_end = text.find('\n');
    const std::string_view line = text.substr(0, line_end);
    const std::size_t first_tab = line.find('\t');
    const std::size_t second_tab =
        first_tab == std::string_view::npos ? first_tab : line.find('\t', first_tab + 1);
    const bool short_line = !text.empty() && second_tab == std::string_view::npos &&
                            (line_end != std::string_view::npos || whole);
    if (!utf8 && !short_line) return {};
    for (const Magic& magic : other_formats)
      if (text.starts_with(magic.bytes)) return not_text(std::string(magic.name) + " data");
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
      return not_text("a NUL byte at offset " + std::to_string(skipped_bytes_ + nul));
    if (utf8 && utf8.offset < std::min(second_tab, line.size())) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", utf8.bytes[0]);
      return not_text("a byte that is not UTF-8, " + std::string(byte) + ", at offset " +
                      std::to_string(skipped_bytes_ + utf8.offset));
    }
    return {};
  }

  Error not_text(const std::string& why) {
    return fail("does not look like a text triples file (" + why + ")");
  }

  Error fail(const std::string& message) {
    failure_ = name_ + ": " + message;
    return Error{.kind = ErrorKind::os, .os_errno = EIO};
  }

  std::FILE* stream_;
  std::string name_;
  std::uint64_t skip_left_;
  std::atomic<std::uint64_t>* read_counter_;  // the bytes read, for the progress line
  std::optional<Sha256> hash_;
  std::uint64_t bytes_read_ = 0;
  std::string raw_;  // bytes read but not yet used: [raw_pos_, raw_end_)
  std::size_t raw_pos_ = 0, raw_end_ = 0;
  bool raw_done_ = false;  // the stream is at its end
  unsigned threads_;
  bool gzip_ = false;
  std::optional<Bzip2Decoder> bzip2_;
  std::optional<ZstdDecoder> zstd_;
  bool member_done_ = false;
  z_stream zlib_{};
  bool checked_ = false;
  std::uint64_t skipped_bytes_ = 0;
  std::string failure_;
};

}  // namespace

DataFormat format_for_name(std::string_view name) noexcept {
  for (const std::string_view compressed : {".gz", ".bz2", ".zst"})
    if (name.ends_with(compressed)) {
      name.remove_suffix(compressed.size());
      break;
    }
  if (name.ends_with(".nt") || name.ends_with(".ttl")) return DataFormat::ntriples;
  if (name.ends_with(".nq")) return DataFormat::nquads;
  return DataFormat::tsv;
}

Error read_data(std::FILE* stream, std::uint64_t size, std::string_view name, const DataRequest& request,
                KG& kg, std::string& failure) {
  Input input{stream,         name, request.skip_lines, request.facts != nullptr, request.bytes_read,
              request.threads};
  Error error = input.start();
  const std::uint64_t known_size = input.compressed() ? 0 : size;
  std::optional<WeightColumn> weights;
  std::string weight_failure;
  if (request.weights_column > 0 && request.format != DataFormat::tsv) {
    failure =
        std::string(name) + ": a weights column is a field of TSV lines; N-Triples and N-Quads have none";
    return Error{.kind = ErrorKind::os, .os_errno = EINVAL};
  }
  if (request.weights_column > 0) weights.emplace(request.weights_column);
  const LoadOptions options{.threads = threads_for_input(request.threads, known_size),
                            .stop = request.stop,
                            .line_weights = weights ? &weights->weights() : nullptr,
                            .entry_weights = request.entry_weights};
  const RdfOptions rdf_options{
      .syntax = request.format == DataFormat::nquads ? RdfSyntax::nquads : RdfSyntax::ntriples,
      .keep_literals = request.keep_literals,
      .graphs = request.graphs};
  // The first bad line of N-Triples text, named with its line; or its bad
  // UTF-8 byte as the reader's error.
  const auto rdf_failure = [&](const auto& rdf, Error& error) {
    if (error.kind == ErrorKind::os && rdf.utf8_error()) error = rdf.utf8_error();
    if (error.kind != ErrorKind::os || rdf.syntax_error().empty()) return false;
    failure = std::string(name) + ":" +
              std::to_string(input.skipped_lines(request.skip_lines) + rdf.error_line()) + ": " +
              rdf.syntax_error();
    return true;
  };
  // A plain regular file read whole is read at offsets, by each thread the
  // parts it parses (TSV on several threads; N-Triples translated part by
  // part on as many as it is read on, one or more); with lines to skip, a
  // checksum to take or weights to read it is read in order.
  const bool whole_file = known_size > 0 && request.skip_lines == 0 && !request.facts && !weights;
  const PositionalSource read_at = [source = file_source_at(fileno(stream)), counter = request.bytes_read](
                                       char* bytes, std::size_t count, std::uint64_t offset,
                                       std::size_t& got) {
    const Error failure = source(bytes, count, offset, got);
    if (!failure && counter) counter->fetch_add(got, std::memory_order_relaxed);
    return failure;
  };
  if (!error && request.format != DataFormat::tsv && whole_file) {
    error = input.check_start();
    if (request.bytes_read) request.bytes_read->store(0);  // read again from the start
    RdfParts parts{read_at, rdf_options};
    if (!error) error = load_graph(parts.source(), known_size, kg, options);
    if (rdf_failure(parts, error)) return error;
    if (!error && request.rdf_counts) *request.rdf_counts = parts.counts();
  } else if (!error && request.format != DataFormat::tsv) {
    // The text translated into the reader's, on the load's threads.
    RdfSource rdf{
        [&input](char* bytes, std::size_t count, std::size_t& got) { return input.fill(bytes, count, got); },
        rdf_options, threads_for_input(request.threads, known_size)};
    const ByteSource source = [&rdf](char* bytes, std::size_t count, std::size_t& got) {
      return rdf.fill(bytes, count, got);
    };
    // The file's size sizes the reader's arrays: the translated text is
    // about as long (shorter for IRIs, which lose their brackets).
    error = load_graph(source, known_size, kg, options);
    if (rdf_failure(rdf, error)) return error;
    if (!error && request.rdf_counts) *request.rdf_counts = rdf.counts();
  } else if (!error && whole_file && options.threads > 1) {
    error = input.check_start();
    if (request.bytes_read) request.bytes_read->store(0);  // read again from the start
    if (!error) error = load_graph(read_at, known_size, kg, options);
  } else if (!error) {
    const ByteSource source = [&input, &weights, &weight_failure, &request, name](
                                  char* bytes, std::size_t count, std::size_t& got) {
      const Error error = input.fill(bytes, count, got);
      if (!weights || !weight_failure.empty()) return error;
      std::size_t good = 0;
      if (weights->scan(bytes, got, error || got < count, good)) return error;
      // A bad weight: the text before its line goes to the reader first.
      got = good;
      weight_failure = std::string(name) + ":" +
                       std::to_string(input.skipped_lines(request.skip_lines) + weights->error_line()) +
                       ": " + weights->error();
      return Error{.kind = ErrorKind::os, .os_errno = EIO};
    };
    error = load_graph(source, known_size, kg, options);
  }
  if (error.kind == ErrorKind::interrupted) return error;
  // The input's own failure, unless an error in the text before it came first.
  if (error.kind == ErrorKind::os && !input.failure().empty()) {
    failure = input.failure();
    return error;
  }
  if (error.kind == ErrorKind::os && !weight_failure.empty()) {
    failure = weight_failure;
    return error;
  }
  if (error) {
    // Lines skipped count in line numbers, their bytes in offsets.
    if (error.kind == ErrorKind::invalid_utf8 || error.kind == ErrorKind::too_few_fields)
      error.line += input.skipped_lines(request.skip_lines);
    if (error.kind == ErrorKind::invalid_utf8) error.offset += input.skipped_bytes();
    return error;
  }
  if (request.facts) *request.facts = input.facts();
  return {};
}

}  // namespace lorvane::io
