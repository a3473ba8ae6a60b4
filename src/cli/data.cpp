#include "cli/data.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "cli/interrupt.hpp"
#include "cli/messages.hpp"
#include "cli/output.hpp"
#include "cli/sha256.hpp"
#include "error.hpp"
#include "file.hpp"
#include "graph.hpp"
#include "reader.hpp"

namespace lorvane::cli {
namespace {

// Compressed input is read this much at a time; the text's first this many
// bytes show whether it is text at all.
constexpr std::size_t raw_chunk_bytes = std::size_t{256} << 10;
constexpr std::size_t sniff_bytes = std::size_t{64} << 10;

// Formats that are surely not a triples file, by their first bytes.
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
};
constexpr std::string_view gzip_magic = "\x1F\x8B";

// The input as the reader asks for it: read from the stream (counted and
// hashed as read), inflated if it is gzip, its first lines skipped, its
// first text checked to look like text. Failures of its own (corrupt gzip,
// not text) come to the reader as an I/O error and their message is kept in
// failure().
class Input {
 public:
  Input(std::FILE* stream, std::string_view name, std::uint64_t skip_lines, bool checksum)
      : stream_{stream}, name_{name}, skip_left_{skip_lines} {
    if (checksum) hash_.emplace();
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (gzip_) inflateEnd(&zlib_);
  }

  // Reads the first bytes and tells plain text from gzip and other formats.
  Error start() {
    raw_.resize(raw_chunk_bytes);
    if (Error error = read_raw(raw_.data(), raw_.size(), raw_end_)) return error;
    const std::string_view head{raw_.data(), raw_end_};
    for (const Magic& magic : other_formats)
      if (head.starts_with(magic.bytes)) return not_text(std::string(magic.name) + " data");
    if (head.starts_with(gzip_magic)) {
      gzip_ = true;
      if (inflateInit2(&zlib_, 15 + 16) != Z_OK) throw std::bad_alloc{};  // gzip members only
    }
    return {};
  }

  // The reader's fill: `size` bytes at `data`, fewer only at the end.
  Error fill(char* data, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
      std::size_t n;
      if (Error error = text(data + got, size - got, n)) return error;
      if (n == 0) break;
      if (skip_left_ > 0) n = drop_skipped(data + got, n);
      got += n;
    }
    if (!checked_) {
      checked_ = true;
      if (Error error = check_looks_like_text({data, got}, got < size)) return error;
    }
    return {};
  }

  // Checks the first text as the first fill would, for a plain file read
  // at offsets instead.
  Error check_start() {
    checked_ = true;
    return check_looks_like_text({raw_.data(), raw_end_}, raw_done_);
  }

  bool gzip() const noexcept { return gzip_; }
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
    if (hash_) hash_->update({data, got});
    return {};
  }

  // Up to `size` bytes of text at `data`; 0 only at its end.
  Error text(char* data, std::size_t size, std::size_t& got) {
    if (!gzip_) {
      if (raw_pos_ < raw_end_) {  // the bytes read by start() first
        got = std::min(size, raw_end_ - raw_pos_);
        std::memcpy(data, raw_.data() + raw_pos_, got);
        raw_pos_ += got;
        return {};
      }
      got = 0;
      return raw_done_ ? Error{} : read_raw(data, size, got);
    }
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

  // Whether the first text looks like a triples file: no NUL byte in it, and
  // no byte that is not UTF-8 before the second TAB of its first line (text
  // going bad later gets the reader's UTF-8 message). `all`: the text ends
  // within `text`.
  Error check_looks_like_text(std::string_view text, bool all) {
    text = text.substr(0, sniff_bytes);
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
      return not_text("a NUL byte at offset " + std::to_string(skipped_bytes_ + nul));
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() == text.size() && !all)
      line.remove_suffix(std::min<std::size_t>(line.size(), 3));  // may end mid-character
    const std::size_t first_tab = line.find('\t');
    const std::size_t second_tab =
        first_tab == std::string_view::npos ? first_tab : line.find('\t', first_tab + 1);
    const Error error = check_utf8(line.substr(0, second_tab));
    if (error.kind == ErrorKind::invalid_utf8) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", error.bytes[0]);
      return not_text("a byte that is not UTF-8, " + std::string(byte) + ", at offset " +
                      std::to_string(skipped_bytes_ + error.offset));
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
  std::optional<Sha256> hash_;
  std::uint64_t bytes_read_ = 0;
  std::string raw_;  // bytes read but not yet used: [raw_pos_, raw_end_)
  std::size_t raw_pos_ = 0, raw_end_ = 0;
  bool raw_done_ = false;  // the stream is at its end
  bool gzip_ = false;
  bool member_done_ = false;
  z_stream zlib_{};
  bool checked_ = false;
  std::uint64_t skipped_bytes_ = 0;
  std::string failure_;
};

}  // namespace

std::string data_name(const std::string& data) { return data == "-" ? "<stdin>" : data; }

bool load_data(const std::string& data, std::uint64_t skip_lines, unsigned threads, KG& kg,
               InputFacts* facts) {
  const std::string name = data_name(data);
  File file;
  std::uint64_t size = 0;
  if (data != "-") {
    if (Error error = open_file(data, file, size)) {
      print_error(data_message(error, name));
      return false;
    }
  }
  Input input{file ? file.get() : stdin, name, skip_lines, facts != nullptr};
  Error error = input.start();
  const std::uint64_t known_size = input.gzip() ? 0 : size;
  const LoadOptions options{.threads = threads_for_input(threads, known_size), .stop = interrupt_check()};
  // A plain regular file read whole on several threads is read at offsets,
  // by each thread the parts it parses; with lines to skip or a checksum to
  // take it is read in order.
  if (!error && known_size > 0 && options.threads > 1 && skip_lines == 0 && !facts) {
    error = input.check_start();
    if (!error) error = load_graph(file_source_at(fileno(file.get())), known_size, kg, options);
  } else if (!error) {
    const ByteSource source = [&input](char* bytes, std::size_t count, std::size_t& got) {
      return input.fill(bytes, count, got);
    };
    error = load_graph(source, known_size, kg, options);
  }
  // A signal stops the load, or fails a read that it woke.
  if (interrupted()) return false;
  if (!input.failure().empty()) {
    print_error(input.failure());
    return false;
  }
  if (error) {
    // Lines skipped count in line numbers, their bytes in offsets.
    if (error.kind == ErrorKind::invalid_utf8 || error.kind == ErrorKind::too_few_fields)
      error.line += input.skipped_lines(skip_lines);
    if (error.kind == ErrorKind::invalid_utf8) error.offset += input.skipped_bytes();
    print_error(data_message(error, name));
    return false;
  }
  if (facts) *facts = input.facts();
  return true;
}

std::string apply_relation_filter(const RelationFilter& filter, const std::string& name, KG& kg) {
  if (!filter.active()) return {};
  if (const std::optional<std::string> unknown = filter_relations(kg, filter))
    return name + ": no relation " + python_str_repr(*unknown) + " in the graph (given to keep or drop)";
  return {};
}

Error read_data(const std::string& path, std::uint64_t skip_lines, unsigned threads, const StopCheck& stop,
                KG& kg, std::string& message) {
  File file;
  std::uint64_t size = 0;
  if (Error error = open_file(path, file, size)) return error;
  Input input{file.get(), path, skip_lines, false};
  Error error = input.start();
  const std::uint64_t known_size = input.gzip() ? 0 : size;
  const LoadOptions options{.threads = threads_for_input(threads, known_size), .stop = stop};
  if (!error && known_size > 0 && options.threads > 1 && skip_lines == 0) {
    error = input.check_start();
    if (!error) error = load_graph(file_source_at(fileno(file.get())), known_size, kg, options);
  } else if (!error) {
    const ByteSource source = [&input](char* bytes, std::size_t count, std::size_t& got) {
      return input.fill(bytes, count, got);
    };
    error = load_graph(source, known_size, kg, options);
  }
  if (error.kind == ErrorKind::interrupted) return error;
  if (!input.failure().empty()) {
    message = input.failure();
    return error ? error : Error{.kind = ErrorKind::os, .os_errno = EIO};
  }
  if (error.kind == ErrorKind::invalid_utf8 || error.kind == ErrorKind::too_few_fields)
    error.line += input.skipped_lines(skip_lines);
  if (error.kind == ErrorKind::invalid_utf8) error.offset += input.skipped_bytes();
  return error;
}

}  // namespace lorvane::cli
