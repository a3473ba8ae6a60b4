#include "triple.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "file.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lorvane {
namespace {

std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

std::uint64_t load8(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

std::uint64_t load4(const char* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// The reader's buffer keeps this many readable bytes after its data, so
// that text can be read a whole block at a time past its end.
constexpr std::size_t padding = 64;

// A fast 64-bit hash of a label. Labels are short, so the bytes are read as
// at most a few overlapping words whose products are independent: a label of
// up to 32 bytes costs three multiplications, two of them side by side.
std::uint64_t hash_label(std::string_view label) noexcept {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                          k2 = 0x8ebc6af09c88c6e3ull, k3 = 0x589965cc75374cc3ull;
  const char* p = label.data();
  const std::size_t n = label.size();
  std::uint64_t seed = k0 ^ n, h;
  if (n <= 16) {
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
      a = load8(p);
      b = load8(p + n - 8);
    } else if (n >= 4) {
      a = load4(p);
      b = load4(p + n - 4);
    } else if (n > 0) {
      a = std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
          std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 | static_cast<unsigned char>(p[n - 1]);
    }
    h = mix(a ^ k1, b ^ seed);
  } else {
    std::size_t i = 0;
    for (; n - i > 32; i += 32)
      seed = mix(load8(p + i) ^ k1, load8(p + i + 8) ^ seed) ^ mix(load8(p + i + 16) ^ k2, load8(p + i + 24) ^ seed);
    // The rest, as the first (n <= 32) or the last 32 bytes read in two
    // 16-byte halves, which overlap what was read before when they must.
    const char* const rest = i == 0 ? p : p + n - 32;
    h = mix(load8(rest) ^ k1, load8(rest + 8) ^ seed) ^ mix(load8(p + n - 16) ^ k2, load8(p + n - 8) ^ seed);
  }
  return mix(h ^ k3, seed ^ k2);
}

bool has_non_ascii(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The tabs and line feeds of a part, in order, found 64 bytes at a time:
// each block's separators are one bit mask, taken a bit at a time. The
// part's buffer has `padding` readable bytes after it.
class Separators {
 public:
  explicit Separators(std::string_view part) noexcept : data_{part.data()}, size_{part.size()} {
    mask_ = block_mask();
  }

  // The next separator, or the part's end when there is none.
  const char* next() noexcept {
    while (mask_ == 0) {
      block_ += 64;
      if (block_ >= size_) return data_ + size_;
      mask_ = block_mask();
    }
    const char* const at = data_ + block_ + static_cast<unsigned>(__builtin_ctzll(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  std::uint64_t block_mask() const noexcept {
    const char* const p = data_ + block_;
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n');
    for (int k = 0; k < 4; ++k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, lf))));
      mask |= std::uint64_t{found} << (16 * k);
    }
#else
    for (int k = 0; k < 64; ++k) mask |= std::uint64_t{p[k] == '\t' || p[k] == '\n'} << k;
#endif
    const std::size_t left = size_ - block_;
    return left >= 64 ? mask : mask & ((std::uint64_t{1} << left) - 1);
  }

  const char* data_;
  std::size_t size_;
  std::size_t block_ = 0;  // offset of the block whose bits are in mask_
  std::uint64_t mask_;     // the block's separators not yet taken
};

// Whether the n bytes at a and b are equal; up to 32 bytes as a few
// overlapping words, without a library call.
bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8 && n <= 32) {
    std::uint64_t diff = (load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8));
    if (n > 16) diff |= (load8(a + 8) ^ load8(b + 8)) | (load8(a + n - 16) ^ load8(b + n - 16));
    return diff == 0;
  }
  if (n >= 4 && n < 8) return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
  return std::memcmp(a, b, n) == 0;
}

// Label -> slot map over the labels stored in a `Labels`: open addressing
// with linear probing. A slot holds the id, the low 32 bits of the label's
// hash and where the label's bytes begin, so a lookup reads one slot and one
// run of bytes, and both can be asked of the cache ahead of the lookup. An
// entity's slot also counts the lines so far with it as head and as tail,
// which gives each line's ranks and, at the end, the degrees, with no other
// memory touched. Used only while reading.
class LabelIds {
 public:
  struct alignas(32) Slot {
    std::uint64_t begin;        // offset of the label's bytes in the Labels buffer
    std::uint32_t id_plus_one;  // 0: empty
    std::uint32_t hash;         // the low 32 bits of hash_label
    std::uint32_t fwd;          // lines so far with this label as head
    std::uint32_t rev;          // lines so far with this label as tail
  };

  explicit LabelIds(Labels& labels) : labels_{labels}, slots_{empty_slots(1024)}, size_{1024}, mask_{1023} {}

  // Fetch-ahead for a later `find_or_add` of a label with this hash: first
  // the slot where its probe starts, then (once that slot is in the cache)
  // the bytes of the label found there.
  void prefetch_slot(std::uint64_t hash) const noexcept { prefetch(&slots_[hash & mask_]); }
  void prefetch_label(std::uint64_t hash) const noexcept {
    const Slot& slot = slots_[hash & mask_];
    if (slot.id_plus_one != 0 && slot.hash == static_cast<std::uint32_t>(hash))
      prefetch(labels_.data() + slot.begin);
  }

  // The slot of `label`, whose hash_label is `hash`, adding the label if it
  // is new. The reference holds until the next call.
  Slot& find_or_add(std::string_view label, std::uint64_t hash) {
    if (labels_.size() >= grow_at_) grow();
    const auto low = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        const std::uint64_t begin = labels_.bytes_end();
        slot = {begin, labels_.push_back(label) + 1, low, 0, 0};
        return slot;
      }
      if (slot.hash == low && labels_.holds_at(slot.begin, label)) return slot;
    }
  }

  // Each label's counts of lines as head and as tail, by id.
  std::vector<Degree> degrees() const {
    std::vector<Degree> out(labels_.size());
    for (std::size_t i = 0; i < size_; ++i)
      if (const Slot& slot = slots_[i]; slot.id_plus_one != 0) out[slot.id_plus_one - 1] = {slot.fwd, slot.rev};
    return out;
  }

 private:
  // Grown at 70% full: probes stay short.
  static std::size_t grow_point(std::size_t size) noexcept { return size / 10 * 7; }

  // Slots are read at random: large tables ask for huge pages before the
  // first write.
  static std::unique_ptr<Slot[]> empty_slots(std::size_t count) {
    auto slots = std::make_unique_for_overwrite<Slot[]>(count);
    advise_huge_pages(slots.get(), count * sizeof(Slot));
    std::fill_n(slots.get(), count, Slot{0, 0, 0, 0, 0});
    return slots;
  }

  // Doubles the table. The old slots are taken in order, and each lands at
  // its old position or that plus the old size, so the new table is written
  // front to back in two streams rather than at random. The hash bits that
  // a table past 2^32 slots needs are not kept; such a table hashes again.
  void grow() {
    const std::unique_ptr<Slot[]> old = std::move(slots_);
    const std::size_t old_size = size_;
    size_ *= 2;
    mask_ = size_ - 1;
    grow_at_ = grow_point(size_);
    slots_ = empty_slots(size_);
    for (std::size_t k = 0; k < old_size; ++k) {
      const Slot& slot = old[k];
      if (slot.id_plus_one == 0) continue;
      const std::uint64_t hash = mask_ >> 32 ? hash_label(labels_[slot.id_plus_one - 1]) : slot.hash;
      std::size_t i = hash & mask_;
      while (slots_[i].id_plus_one != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  Labels& labels_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t size_;
  std::size_t mask_;
  std::size_t grow_at_ = grow_point(size_);
};

// Reads the input a part at a time: each part whole lines, except that the
// last part of the input is all that is left. Errors are kept, not returned
// at once, because one found later in the input may come first in the order
// of kinds; after a UTF-8 error nothing more is looked at.
class Reader {
 public:
  Reader(TripleOrder order, Triples& out, std::uint64_t triple_limit, std::uint64_t size_hint)
      : out_{out}, node_ids_{out.entities}, relation_ids_{out.relations}, limit_{triple_limit},
        size_hint_{size_hint}, hrt_{order == TripleOrder::HRT} {
    // Labels fit in the input: room asked once, touched only as used.
    out.entities.reserve(size_hint);
  }

  bool wants_bytes() const noexcept { return !utf8_; }

  void take(std::string_view part, bool last) {
    if (utf8_) return;
    std::uint64_t line_feeds;
    if (Error error = check_utf8(part, line_feeds)) {
      error.offset += bytes_;
      error.line += lines_;
      utf8_ = error;
      return;
    }
    const std::uint64_t first_line = lines_;
    const std::uint64_t lines = line_feeds + (last && !part.empty() && part.back() != '\n');
    lines_ += lines;
    bytes_ += part.size();
    if (too_many_) return;  // only UTF-8 is still looked for
    if (lines_ > limit_) {
      too_many_ = Error{.kind = ErrorKind::too_many_triples, .count = limit_};
      return;
    }
    if (short_line_) return;  // UTF-8 and the line count are
    reserve_lines();
    parse(part, lines, first_line);
  }

  Error finish() {
    if (utf8_) return utf8_;
    if (too_many_) return too_many_;
    if (short_line_) return short_line_;
    out_.degrees = node_ids_.degrees();
    out_.entities.shrink_to_fit();
    out_.relations.shrink_to_fit();
    return {};
  }

 private:
  // Sizes the line arrays for the whole input once the first lines tell how
  // long lines are, with an eighth to spare; they grow if that is short.
  void reserve_lines() {
    if (lines_ <= out_.lines.capacity()) return;
    double expected = static_cast<double>(lines_);
    if (size_hint_ > bytes_)
      expected += static_cast<double>(size_hint_ - bytes_) * static_cast<double>(lines_) / static_cast<double>(bytes_);
    expected = std::min(expected * 1.125 + 64, static_cast<double>(limit_));
    const auto count = std::max(static_cast<std::size_t>(expected), static_cast<std::size_t>(lines_));
    out_.lines.reserve(count);
    out_.ranks.reserve(count);
  }

  void parse(std::string_view part, std::uint64_t lines, std::uint64_t first_line);

  Triples& out_;
  LabelIds node_ids_;
  LabelIds relation_ids_;
  const std::uint64_t limit_;
  const std::uint64_t size_hint_;
  const bool hrt_;
  std::uint64_t lines_ = 0;  // lines in the parts taken
  std::uint64_t bytes_ = 0;  // bytes in the parts taken
  Error utf8_, too_many_, short_line_;
};

// A pipeline over the part's lines: a line is cut into fields and its labels
// hashed `2 * ahead` lines before it is interned, when the cache is asked for
// the slots its lookups start at; `ahead` lines before, for the bytes of the
// labels found in those slots. Interning goes in line order, so the
// numbering is as if one line at a time.
void Reader::parse(std::string_view part, std::uint64_t lines, std::uint64_t first_line) {
  struct Fields {
    std::string_view head, relation, tail;
    std::uint64_t head_hash, relation_hash, tail_hash;
  };
  constexpr std::size_t ahead = 8, ring_size = 4 * ahead;  // ring_size: a power of 2 >= 2 * ahead + 1
  std::array<Fields, ring_size> ring;
  const char* p = part.data();
  const char* const end = p + part.size();
  Separators separators{part};
  std::uint64_t parsed = 0;  // lines cut so far
  for (std::uint64_t done = 0; done < lines; ++done) {
    for (; parsed < lines && parsed <= done + 2 * ahead; ++parsed) {
      const std::uint64_t line = first_line + parsed + 1;
      // Fields end at a tab or at the line's end, where one CR is dropped.
      const char* const end1 = separators.next();
      if (end1 == end || *end1 == '\n') {
        short_line_ = Error{.kind = ErrorKind::too_few_fields, .line = line, .count = 1};
        return;
      }
      const char* const end2 = separators.next();
      if (end2 == end || *end2 == '\n') {
        short_line_ = Error{.kind = ErrorKind::too_few_fields, .line = line, .count = 2};
        return;
      }
      const char* end3 = separators.next();
      const char* next;
      if (end3 != end && *end3 == '\t') {  // more fields: skip to the next line
        const char* eol = separators.next();
        while (eol != end && *eol != '\n') eol = separators.next();
        next = eol == end ? end : eol + 1;
      } else {
        next = end3 == end ? end : end3 + 1;
        if (end3 > end2 + 1 && end3[-1] == '\r') --end3;
      }

      const std::string_view first{p, static_cast<std::size_t>(end1 - p)};
      const std::string_view second{end1 + 1, static_cast<std::size_t>(end2 - end1 - 1)};
      const std::string_view third{end2 + 1, static_cast<std::size_t>(end3 - end2 - 1)};
      Fields& f = ring[parsed % ring_size];
      f.head = first;
      f.relation = hrt_ ? second : third;
      f.tail = hrt_ ? third : second;
      f.head_hash = hash_label(f.head);
      f.relation_hash = hash_label(f.relation);
      f.tail_hash = hash_label(f.tail);
      node_ids_.prefetch_slot(f.head_hash);
      node_ids_.prefetch_slot(f.tail_hash);
      p = next;
    }
    if (done + ahead < parsed) {
      const Fields& later = ring[(done + ahead) % ring_size];
      node_ids_.prefetch_label(later.head_hash);
      node_ids_.prefetch_label(later.tail_hash);
    }
    const Fields& f = ring[done % ring_size];
    // The head is numbered before the tail.
    LabelIds::Slot& head = node_ids_.find_or_add(f.head, f.head_hash);
    const std::uint32_t head_id = head.id_plus_one - 1, head_rank = head.fwd++;
    LabelIds::Slot& tail = node_ids_.find_or_add(f.tail, f.tail_hash);
    const std::uint32_t tail_id = tail.id_plus_one - 1, tail_rank = tail.rev++;
    const std::uint32_t relation = relation_ids_.find_or_add(f.relation, f.relation_hash).id_plus_one - 1;
    out_.lines.push_back({head_id, relation, tail_id});
    out_.ranks.push_back({head_rank, tail_rank});
  }
}

}  // namespace

std::uint32_t Labels::push_back(std::string_view label) {
  const auto id = size();
  bytes_.append(label).push_back(separator);
  ends_.push_back(bytes_.size() | (has_non_ascii(label) ? non_ascii_bit : 0));
  return id;
}

bool Labels::holds_at(std::uint64_t begin, std::string_view label) const noexcept {
  // A label never holds the separator, so equal bytes followed by the
  // separator are that whole label.
  return begin + label.size() < bytes_.size() && bytes_[begin + label.size()] == separator &&
         same_bytes(bytes_.data() + begin, label.data(), label.size());
}

void Labels::reserve(std::size_t bytes) {
  bytes_.reserve(bytes);
  advise_huge_pages(bytes_.data(), bytes_.capacity());
}

void Labels::shrink_to_fit() {
  bytes_.shrink_to_fit();
  ends_.shrink_to_fit();
}

namespace {

// Reads the input through `fill(data, size, got)`, which stores up to `size`
// bytes at `data` (fewer only at the end of the input), a chunk at a time.
template <class Fill>
Error read_chunks(Fill&& fill, std::uint64_t size_hint, TripleOrder order, Triples& out,
                  std::uint64_t triple_limit, std::size_t chunk_bytes) {
  out = Triples{};
  Reader reader{order, out, triple_limit, size_hint};
  std::string buffer;
  std::size_t held = 0;  // the start of a line not yet complete, at the front
  for (;;) {
    buffer.resize(held + chunk_bytes + padding);
    std::size_t got;
    if (Error error = fill(buffer.data() + held, chunk_bytes, got)) return error;
    const bool last = got < chunk_bytes;
    const std::size_t filled = held + got;
    // Whole lines go now; a line's start waits for its end. The held bytes
    // hold no line feed, so only the new bytes are searched.
    std::size_t complete = filled;
    if (!last && reader.wants_bytes()) {
      const std::size_t newline = std::string_view{buffer.data() + held, got}.rfind('\n');
      complete = newline == std::string_view::npos ? 0 : held + newline + 1;
    }
    reader.take({buffer.data(), complete}, last);
    if (last) return reader.finish();
    held = filled - complete;
    if (complete > 0) std::memmove(buffer.data(), buffer.data() + complete, held);
  }
}

}  // namespace

Error read_triples(std::FILE* stream, std::uint64_t size_hint, TripleOrder order, Triples& out,
                   std::uint64_t triple_limit, std::size_t chunk_bytes) {
  const auto fill = [stream](char* data, std::size_t size, std::size_t& got) {
    errno = 0;
    got = std::fread(data, 1, size, stream);
    if (got < size && std::ferror(stream)) return Error{.kind = ErrorKind::os, .os_errno = errno ? errno : EIO};
    return Error{};
  };
  return read_chunks(fill, size_hint, order, out, triple_limit, chunk_bytes);
}

Error read_triples(std::string_view text, TripleOrder order, Triples& out, std::uint64_t triple_limit) {
  // Copied a chunk at a time into the reader's buffer, which has room for
  // reading past the text.
  const auto fill = [&text](char* data, std::size_t size, std::size_t& got) {
    got = std::min(size, text.size());
    std::memcpy(data, text.data(), got);
    text.remove_prefix(got);
    return Error{};
  };
  return read_chunks(fill, text.size(), order, out, triple_limit, default_chunk_bytes);
}

}  // namespace lorvane
