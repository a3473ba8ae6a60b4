#include "triple.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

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

#if !defined(__SSE2__)
std::uint64_t load4(const char* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}
#endif

// The reader's buffer keeps this many readable bytes after its data, so
// that text can be read a whole block at a time past its end.
constexpr std::size_t padding = 64;

// The smallest chunk read when the input's size is known.
constexpr std::uint64_t min_chunk_bytes = std::uint64_t{1} << 16;

#if defined(__SSE2__)
// 32 bytes kept, then 32 dropped: loaded from `32 - n` on, the first n bytes
// of a 32-byte block are kept.
alignas(64) constexpr unsigned char keep_first[64] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The first n <= 32 bytes at p as two 16-byte halves, the rest zero; p has
// 32 readable bytes.
struct Block32 {
  __m128i low, high;
};
Block32 load_first(const char* p, std::size_t n) noexcept {
  const auto* keep = reinterpret_cast<const __m128i*>(keep_first + 32 - n);
  return {_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_loadu_si128(keep)),
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), _mm_loadu_si128(keep + 1))};
}
#endif

constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull,
                        k3 = 0x589965cc75374cc3ull;

// The hash of a label of any length, 32 bytes at a time; the last block may
// overlap the one before. Out of line: most labels are shorter.
[[gnu::noinline]] std::uint64_t hash_blocks(const char* p, std::size_t n) noexcept {
  std::uint64_t seed = k0 ^ n;
  std::size_t i = 0;
  for (; n - i > 32; i += 32)
    seed = mix(load8(p + i) ^ k1, load8(p + i + 8) ^ seed) ^ mix(load8(p + i + 16) ^ k2, load8(p + i + 24) ^ seed);
  // The rest, as the first (n <= 32) or the last 32 bytes read in two
  // 16-byte halves, which overlap what was read before when they must.
  const char* const rest = i == 0 ? p : p + n - 32;
  const std::uint64_t h =
      mix(load8(rest) ^ k1, load8(rest + 8) ^ seed) ^ mix(load8(p + n - 16) ^ k2, load8(p + n - 8) ^ seed);
  return mix(h ^ k3, seed ^ k2);
}

// A fast 64-bit hash of a label, whose bytes are followed by at least 32
// readable bytes. A label of up to 32 bytes is read as one zero-filled
// 32-byte block, with no branch on its length (label lengths vary at random
// from line to line, and a mispredicted branch costs more than the hash):
// two multiplications side by side, each folding its 128-bit product.
std::uint64_t hash_label(std::string_view label) noexcept {
  const char* p = label.data();
  const std::size_t n = label.size();
  const std::uint64_t seed = k0 ^ n;
#if defined(__SSE2__)
  if (n <= 32) {
    const Block32 block = load_first(p, n);
    const auto word = [](__m128i half, int k) {
      return static_cast<std::uint64_t>(_mm_cvtsi128_si64(k == 0 ? half : _mm_unpackhi_epi64(half, half)));
    };
    return mix(word(block.low, 0) ^ k1, word(block.low, 1) ^ seed) ^
           mix(word(block.high, 0) ^ k2, word(block.high, 1) ^ seed);
  }
#else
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
    return mix(mix(a ^ k1, b ^ seed) ^ k3, seed ^ k2);
  }
#endif
  return hash_blocks(p, n);
}

// The length of the label at p, which ends at a line feed, and whether it
// holds a byte that is not ASCII. The line feed is followed by at least 16
// readable bytes.
struct LabelScan {
  std::size_t size;
  bool non_ascii;
};
LabelScan scan_label(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  unsigned high = 0;
  for (std::size_t n = 0;; n += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
    const auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
    const auto top_bits = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (ends != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(ends));
      return {n + k, (high | (top_bits & ((1u << k) - 1))) != 0};
    }
    high |= top_bits;
  }
#else
  const char* const end = static_cast<const char*>(std::memchr(p, '\n', SIZE_MAX));
  return {static_cast<std::size_t>(end - p),
          std::any_of(p, end, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })};
#endif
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

// Whether the n bytes at a and b are equal, both followed by at least 32
// readable bytes; up to 32 bytes without a branch on n.
bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
#if defined(__SSE2__)
  if (n <= 32) {
    const Block32 x = load_first(a, n), y = load_first(b, n);
    const __m128i diff = _mm_or_si128(_mm_xor_si128(x.low, y.low), _mm_xor_si128(x.high, y.high));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
  }
#endif
  return std::memcmp(a, b, n) == 0;
}

// Label -> id map while reading: open addressing with linear probing over
// label records stored back to back, in id order, in one buffer. A record
// is the label's id, an entity's count of lines so far as head and as tail,
// then the label's bytes and a separator. A slot is 8 bytes: where the
// label's bytes begin and 24 bits of its hash that the slot's position does
// not give. A lookup reads one slot and one record, both asked of the cache
// ahead of the lookup, and the counts it updates lie beside the bytes it
// compares: at the end they are the degrees, with no other memory touched.
// `finish` moves the labels into a `Labels`.
class LabelIds {
 public:
  LabelIds() : slots_{empty_slots(1024)}, size_{1024}, mask_{1023} { records_.append_zeros(tail_bytes); }

  // Room for records of about `bytes` bytes in all.
  void reserve(std::size_t bytes) {
    records_.reserve(bytes);
    advise_huge_pages(records_.data(), records_.capacity());
  }

  // Slots for `labels` labels in all, so that the table need not double its
  // way up to them.
  void expect(std::size_t labels) {
    std::size_t size = size_;
    while (grow_point(size) < labels) size *= 2;
    if (size > size_) resize(size);
  }

  // Fetch-ahead for a later `find_or_add` of a label with this hash: first
  // the slot where its probe starts, then (once that slot is in the cache)
  // the record of the label found there.
  void prefetch_slot(std::uint64_t hash) const noexcept { prefetch(&slots_[hash & mask_]); }
  void prefetch_record(std::uint64_t hash) const noexcept {
    const Slot slot = slots_[hash & mask_];
    if (slot != 0 && (slot & tag_mask) == tag_of(hash)) prefetch(records_.data() + (slot >> tag_bits) - header_bytes);
  }

  // A label in the map: where its bytes begin in the records.
  using Record = std::uint64_t;

  // The record of `label`, whose hash_label is `hash`, adding the label if
  // it is new.
  Record find_or_add(std::string_view label, std::uint64_t hash) {
    if (count_ >= grow_at_) grow();
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot slot = slots_[i];
      if (slot == 0) return add(slots_[i], label, tag);
      if ((slot & tag_mask) == tag && holds_at(slot >> tag_bits, label)) return slot >> tag_bits;
    }
  }

  std::uint32_t id(Record record) const noexcept { return field(record, 0); }

  // Counts the entity of `record` once more as head or tail: the count lies
  // in its record, beside the bytes its lookup just compared.
  enum As { head = 1, tail = 2 };
  void count(Record record, As as) noexcept {
    char* const counter = records_.data() + record - header_bytes + as * sizeof(std::uint32_t);
    std::uint32_t n;
    std::memcpy(&n, counter, sizeof n);
    ++n;
    std::memcpy(counter, &n, sizeof n);
  }

  // Moves the labels, in id order, into `labels`, and their counts as head
  // and as tail into `degrees` when it is given. The labels' bytes stay in
  // the records' buffer, each moved down over the headers before it.
  void finish(Labels& labels, std::vector<Degree>* degrees) {
    slots_.reset();
    std::vector<std::uint64_t> ends;
    ends.reserve(std::size_t{count_} + 1);
    advise_huge_pages(ends.data(), ends.capacity() * sizeof(std::uint64_t));
    ends.push_back(0);
    if (degrees) degrees->reserve(count_);
    char* const bytes = records_.data();
    std::size_t size = 0;
    each_record([&](Record record, LabelScan label) {
      if (degrees) degrees->push_back({field(record, head), field(record, tail)});
      std::memmove(bytes + size, bytes + record, label.size + 1);
      size += label.size + 1;
      ends.push_back(Labels::end_entry(size, label.non_ascii));
    });
    records_.truncate(size);
    records_.shrink_to_fit();
    labels = Labels{std::move(records_), std::move(ends)};
  }

 private:
  // A record's id and counts, before its bytes.
  static constexpr std::size_t header_bytes = 3 * sizeof(std::uint32_t);
  // Zero bytes after the last record, so that a label's bytes can be read
  // a 32-byte block at a time.
  static constexpr std::size_t tail_bytes = 32;
  // Follows every label; no label holds it (it ends lines).
  static constexpr char separator = '\n';

  // A slot: the record's offset in the top 40 bits, the top 24 bits of the
  // label's hash in the bottom 24 (the bottom bits of the hash choose the
  // slot); 0 when empty, as no record begins at 0.
  using Slot = std::uint64_t;
  static constexpr unsigned tag_bits = 24;
  static constexpr Slot tag_mask = (Slot{1} << tag_bits) - 1;
  static std::uint64_t tag_of(std::uint64_t hash) noexcept { return hash >> (64 - tag_bits); }

  std::uint32_t field(Record record, int k) const noexcept {
    std::uint32_t value;
    std::memcpy(&value, records_.data() + record - header_bytes + k * sizeof(std::uint32_t), sizeof value);
    return value;
  }

  // Whether the record whose bytes begin at `begin` holds `label`: equal
  // bytes followed by the separator are that whole label.
  bool holds_at(std::uint64_t begin, std::string_view label) const noexcept {
    return begin + label.size() < records_.size() && records_.data()[begin + label.size()] == separator &&
           same_bytes(records_.data() + begin, label.data(), label.size());
  }

  // Stores `label` as new, with no lines counted yet, in the empty slot
  // `slot`. Kept out of line: most lookups find.
  [[gnu::noinline]] Record add(Slot& slot, std::string_view label, std::uint64_t tag) {
    const std::uint32_t header[3] = {count_++, 0, 0};
    records_.truncate(records_.size() - tail_bytes);
    records_.append(reinterpret_cast<const char*>(header), header_bytes);
    const Record record = records_.size();
    records_.append(label.data(), label.size());
    records_.append(&separator, 1);
    records_.append_zeros(tail_bytes);
    slot = record << tag_bits | tag;
    return record;
  }

  // Grown at 70% full: probes stay short.
  static std::size_t grow_point(std::size_t size) noexcept { return size / 10 * 7; }

  // Slots are read at random: large tables ask for huge pages before the
  // first write.
  static std::unique_ptr<Slot[]> empty_slots(std::size_t count) {
    auto slots = std::make_unique_for_overwrite<Slot[]>(count);
    advise_huge_pages(slots.get(), count * sizeof(Slot));
    std::fill_n(slots.get(), count, Slot{0});
    return slots;
  }

  // Doubles the table.
  void grow() { resize(2 * size_); }

  // A table of `size` slots, a power of 2 above the count of labels, filled
  // again from the records: they are read in order, and each label hashed
  // again (the slots keep too few bits of the hash to place it).
  void resize(std::size_t size) {
    slots_.reset();
    slots_ = empty_slots(size);
    size_ = size;
    mask_ = size_ - 1;
    grow_at_ = grow_point(size_);
    each_record([this](Record record, LabelScan label) {
      const std::uint64_t hash = hash_label({records_.data() + record, label.size});
      std::size_t i = hash & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = record << tag_bits | tag_of(hash);
    });
  }

  // Calls visit(record, its label's scan) for every record, in id order;
  // `visit` may move the bytes of the records already visited.
  template <class Visit>
  void each_record(Visit&& visit) {
    for (Record record = header_bytes; record < records_.size() - tail_bytes;) {
      const LabelScan label = scan_label(records_.data() + record);
      visit(record, label);
      record += label.size + 1 + header_bytes;
    }
  }

  ByteBuffer records_;
  std::uint32_t count_ = 0;  // labels so far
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
      : out_{out}, limit_{triple_limit}, size_hint_{size_hint}, hrt_{order == TripleOrder::HRT} {
    // Records take at most about the input's size: room asked once, touched
    // only as used, up to 256 MiB so that a huge file does not ask for more
    // address space than the system grants (beyond that the buffer grows).
    node_ids_.reserve(std::min<std::uint64_t>(size_hint, std::uint64_t{1} << 28));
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
    node_ids_.finish(out_.entities, &out_.degrees);
    relation_ids_.finish(out_.relations, nullptr);
    return {};
  }

 private:
  // Sizes the line arrays for the whole input once the first lines tell how
  // long lines are, with an eighth to spare; if that is short (or the size
  // of the input is not known), they double.
  void reserve_lines() {
    if (lines_ <= out_.lines.capacity()) return;
    double expected = static_cast<double>(lines_);
    if (size_hint_ > bytes_)
      expected += static_cast<double>(size_hint_ - bytes_) * static_cast<double>(lines_) / static_cast<double>(bytes_);
    expected = std::min(expected * 1.125 + 64, static_cast<double>(limit_));
    const std::size_t count = std::max({static_cast<std::size_t>(expected), static_cast<std::size_t>(lines_),
                                        2 * out_.lines.capacity()});
    out_.lines.reserve(count);
    // As many distinct entities as a quarter of the lines, about what graphs
    // of this kind hold (from a twentieth to a half), up to 4 million: a map
    // for them takes 128 MiB, which a graph with few entities would waste.
    node_ids_.expect(std::min<std::size_t>(count / 4, std::size_t{1} << 22));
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
  constexpr std::size_t ahead = 4, ring_size = 4 * ahead;  // ring_size: a power of 2 >= 2 * ahead + 1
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
      node_ids_.prefetch_record(later.head_hash);
      node_ids_.prefetch_record(later.tail_hash);
    }
    const Fields& f = ring[done % ring_size];
    // The head is numbered before the tail.
    const LabelIds::Record head = node_ids_.find_or_add(f.head, f.head_hash);
    node_ids_.count(head, LabelIds::head);
    const std::uint32_t head_id = node_ids_.id(head);
    const LabelIds::Record tail = node_ids_.find_or_add(f.tail, f.tail_hash);
    node_ids_.count(tail, LabelIds::tail);
    const std::uint32_t tail_id = node_ids_.id(tail);
    const std::uint32_t relation = relation_ids_.id(relation_ids_.find_or_add(f.relation, f.relation_hash));
    out_.lines.push_back({head_id, relation, tail_id});
  }
}

}  // namespace

ByteBuffer::ByteBuffer(const ByteBuffer& other) {
  reserve(other.size_);
  append(other.data_, other.size_);
}

void ByteBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  void* const grown = std::realloc(data_, bytes);
  if (!grown) throw std::bad_alloc{};
  data_ = static_cast<char*>(grown);
  capacity_ = bytes;
}

void ByteBuffer::make_room(std::size_t count) {
  if (capacity_ - size_ >= count) return;
  if (count > SIZE_MAX / 2 - size_) throw std::bad_alloc{};
  reserve(std::max(size_ + count, 2 * capacity_));
}

void ByteBuffer::append(const char* bytes, std::size_t count) {
  make_room(count);
  if (count > 0) std::memcpy(data_ + size_, bytes, count);
  size_ += count;
}

void ByteBuffer::append_zeros(std::size_t count) {
  make_room(count);
  std::memset(data_ + size_, 0, count);
  size_ += count;
}

void ByteBuffer::shrink_to_fit() noexcept {
  if (size_ == capacity_ || size_ == 0) return;
  if (void* const shrunk = std::realloc(data_, size_)) {
    data_ = static_cast<char*>(shrunk);
    capacity_ = size_;
  }
}

namespace {

// Reads the input through `fill(data, size, got)`, which stores up to `size`
// bytes at `data` (fewer only at the end of the input), a chunk at a time.
template <class Fill>
Error read_chunks(Fill&& fill, std::uint64_t size_hint, TripleOrder order, Triples& out,
                  std::uint64_t triple_limit, std::size_t chunk_bytes) {
  out = Triples{};
  Reader reader{order, out, triple_limit, size_hint};
  // A small input gets a small buffer (the buffer is zeroed when made);
  // chunk boundaries change nothing else.
  if (size_hint > 0) chunk_bytes = std::min<std::uint64_t>(chunk_bytes, std::max(size_hint + 1, min_chunk_bytes));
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
    if (!last) {
      const std::size_t newline = std::string_view{buffer.data() + held, got}.rfind('\n');
      complete = newline == std::string_view::npos ? 0 : held + newline + 1;
    }
    reader.take({buffer.data(), complete}, last);
    // After a UTF-8 error nothing later can change the outcome: stop there.
    if (last || !reader.wants_bytes()) return reader.finish();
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

Error read_triples(const FillBytes& fill, std::uint64_t size_hint, TripleOrder order, Triples& out,
                   std::uint64_t triple_limit, std::size_t chunk_bytes) {
  return read_chunks(fill, size_hint, order, out, triple_limit, chunk_bytes);
}

Error read_triples(std::string_view text, TripleOrder order, Triples& out, std::uint64_t triple_limit) {
  // Copied a chunk at a time into the reader's buffer, which has room for
  // reading past the text; text that fits is one chunk.
  const std::size_t chunk_bytes = std::min(default_chunk_bytes, text.size() + 1);
  const auto fill = [&text](char* data, std::size_t size, std::size_t& got) {
    got = std::min(size, text.size());
    std::memcpy(data, text.data(), got);
    text.remove_prefix(got);
    return Error{};
  };
  return read_chunks(fill, text.size(), order, out, triple_limit, chunk_bytes);
}

}  // namespace lorvane
