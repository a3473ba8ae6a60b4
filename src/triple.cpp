#include "triple.hpp"

#include <algorithm>
#include <array>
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

// The first tab or line feed in [p, end), or end.
const char* next_separator(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, lf)));
    if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
  }
#endif
  for (; p < end; ++p)
    if (*p == '\t' || *p == '\n') return p;
  return end;
}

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

// Label -> id map over the labels stored in a `Labels`: open addressing with
// linear probing. A slot holds the id, 32 bits of the label's hash and where
// the label's bytes begin, so a lookup reads one slot and one run of bytes,
// and both can be asked of the cache ahead of the lookup. Used only while
// reading; node_ids (entities) and relation_ids are two of these.
class LabelIds {
 public:
  explicit LabelIds(Labels& labels) : labels_{labels}, slots_{empty_slots(1024)}, size_{1024}, mask_{1023} {}

  // Fetch-ahead for a later `intern` of a label with this hash: first the
  // slot where its probe starts, then (once that slot is in the cache) the
  // bytes of the label found there.
  void prefetch_slot(std::uint64_t hash) const noexcept { prefetch(&slots_[hash & mask_]); }
  void prefetch_label(std::uint64_t hash) const noexcept {
    const Slot& slot = slots_[hash & mask_];
    if (slot.id_plus_one != 0 && slot.tag == tag_of(hash)) prefetch(labels_.data() + slot.begin);
  }

  // The id of `label`, whose hash_label is `hash`, adding it if new.
  std::uint32_t intern(std::string_view label, std::uint64_t hash) {
    const auto tag = tag_of(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        const std::uint64_t begin = labels_.bytes_end();
        const std::uint32_t id = labels_.push_back(label);
        slot = {begin, id + 1, tag};
        // Grown at 70% full: as small as 8-byte slots at 50%, probes short.
        if (10 * std::size_t{labels_.size()} > 7 * size_) grow();
        return id;
      }
      if (slot.tag == tag && labels_.holds_at(slot.begin, label)) return slot.id_plus_one - 1;
    }
  }

 private:
  struct Slot {
    std::uint64_t begin;        // offset of the label's bytes in the Labels buffer
    std::uint32_t id_plus_one;  // 0: empty
    std::uint32_t tag;
  };

  // Slots are read at random: large tables ask for huge pages before the
  // first write.
  static std::unique_ptr<Slot[]> empty_slots(std::size_t count) {
    auto slots = std::make_unique_for_overwrite<Slot[]>(count);
    advise_huge_pages(slots.get(), count * sizeof(Slot));
    std::fill_n(slots.get(), count, Slot{0, 0, 0});
    return slots;
  }

  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

  void grow() {
    slots_.reset();  // the old slots are not needed: the labels hold everything
    size_ *= 2;
    slots_ = empty_slots(size_);
    mask_ = size_ - 1;
    // In id order, the labels are read front to back.
    for (std::uint32_t id = 0; id < labels_.size(); ++id) {
      const std::string_view label = labels_[id];
      const std::uint64_t h = hash_label(label);
      std::size_t i = h & mask_;
      while (slots_[i].id_plus_one != 0) i = (i + 1) & mask_;
      slots_[i] = {static_cast<std::uint64_t>(label.data() - labels_.data()), id + 1, tag_of(h)};
    }
  }

  Labels& labels_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t size_;
  std::size_t mask_;
};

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

void Labels::reserve(std::size_t bytes, std::size_t labels) {
  bytes_.reserve(bytes + labels);  // each label has its separator
  advise_huge_pages(bytes_.data(), bytes_.capacity());
  ends_.reserve(labels + 1);
  advise_huge_pages(ends_.data(), ends_.capacity() * sizeof(std::uint64_t));
}

void Labels::shrink_to_fit() {
  bytes_.shrink_to_fit();
  ends_.shrink_to_fit();
}

Error read_triples(std::string_view text, TripleOrder order, Triples& out,
                   std::uint64_t triple_limit) {
  const char* p = text.data();
  const char* const end = p + text.size();

  // Every line is a triple, so the line count sizes the triples exactly.
  const std::uint64_t lines =
      static_cast<std::uint64_t>(std::count(p, end, '\n')) + (!text.empty() && text.back() != '\n');
  if (lines > triple_limit) return Error{.kind = ErrorKind::too_many_triples, .count = triple_limit};

  out = Triples{};
  out.lines.reserve(lines);
  // At most two entities a line, and their labels fit in the text.
  out.entities.reserve(text.size(), 2 * lines);
  LabelIds node_ids{out.entities};
  LabelIds relation_ids{out.relations};

  // A pipeline over the lines: a line is cut into fields and its labels
  // hashed `2 * ahead` lines before it is interned, when the cache is asked
  // for the slots its lookups start at; `ahead` lines before, for the bytes
  // of the labels found in those slots. Interning goes in line order, so the
  // numbering is as if one line at a time.
  struct Fields {
    std::string_view head, relation, tail;
    std::uint64_t head_hash, relation_hash, tail_hash;
  };
  constexpr std::size_t ahead = 8, ring_size = 4 * ahead;  // ring_size: a power of 2 >= 2 * ahead + 1
  std::array<Fields, ring_size> ring;
  const bool hrt = order == TripleOrder::HRT;
  std::uint64_t parsed = 0;  // lines cut so far
  for (std::uint64_t done = 0; done < lines; ++done) {
    for (; parsed < lines && parsed <= done + 2 * ahead; ++parsed) {
      const std::uint64_t line = parsed + 1;
      // Fields end at a tab or at the line's end, where one CR is dropped.
      const char* const end1 = next_separator(p, end);
      if (end1 == end || *end1 == '\n') return Error{.kind = ErrorKind::too_few_fields, .line = line, .count = 1};
      const char* const end2 = next_separator(end1 + 1, end);
      if (end2 == end || *end2 == '\n') return Error{.kind = ErrorKind::too_few_fields, .line = line, .count = 2};
      const char* end3 = next_separator(end2 + 1, end);
      const char* next;
      if (end3 != end && *end3 == '\t') {  // more fields: skip to the next line
        const auto* eol = static_cast<const char*>(std::memchr(end3, '\n', end - end3));
        next = eol ? eol + 1 : end;
      } else {
        next = end3 == end ? end : end3 + 1;
        if (end3 > end2 + 1 && end3[-1] == '\r') --end3;
      }

      const std::string_view first{p, static_cast<std::size_t>(end1 - p)};
      const std::string_view second{end1 + 1, static_cast<std::size_t>(end2 - end1 - 1)};
      const std::string_view third{end2 + 1, static_cast<std::size_t>(end3 - end2 - 1)};
      Fields& f = ring[parsed % ring_size];
      f.head = first;
      f.relation = hrt ? second : third;
      f.tail = hrt ? third : second;
      f.head_hash = hash_label(f.head);
      f.relation_hash = hash_label(f.relation);
      f.tail_hash = hash_label(f.tail);
      node_ids.prefetch_slot(f.head_hash);
      node_ids.prefetch_slot(f.tail_hash);
      p = next;
    }
    if (done + ahead < parsed) {
      const Fields& later = ring[(done + ahead) % ring_size];
      node_ids.prefetch_label(later.head_hash);
      node_ids.prefetch_label(later.tail_hash);
    }
    const Fields& f = ring[done % ring_size];
    // The head is numbered before the tail.
    const std::uint32_t head = node_ids.intern(f.head, f.head_hash);
    const std::uint32_t tail = node_ids.intern(f.tail, f.tail_hash);
    const std::uint32_t relation = relation_ids.intern(f.relation, f.relation_hash);
    out.lines.push_back({head, relation, tail});
  }
  out.entities.shrink_to_fit();
  out.relations.shrink_to_fit();
  return {};
}

}  // namespace lorvane
