#include "triple.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>

#if defined(__linux__)
#include <sys/mman.h>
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

void prefetch(const void* address) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Whether the n bytes at a and b are equal; short runs without a library call.
bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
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
    advise_random_access(slots.get(), count * sizeof(Slot));
    std::fill_n(slots.get(), count, Slot{0, 0, 0});
    return slots;
  }

  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

  void grow() {
    std::unique_ptr<Slot[]> slots = empty_slots(2 * size_);
    mask_ = 2 * size_ - 1;
    for (const Slot& old : std::span{slots_.get(), size_}) {
      if (old.id_plus_one == 0) continue;
      const std::uint64_t h = hash_label(labels_[old.id_plus_one - 1]);
      std::size_t i = h & mask_;
      while (slots[i].id_plus_one != 0) i = (i + 1) & mask_;
      slots[i] = old;
    }
    slots_ = std::move(slots);
    size_ *= 2;
  }

  Labels& labels_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t size_;
  std::size_t mask_;
};

}  // namespace

void advise_random_access(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only arrays that span huge pages gain; madvise wants page-aligned ranges.
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20, page = 4096;
  if (bytes < 2 * huge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: failure is harmless
#else
  (void)data;
  (void)bytes;
#endif
}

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
      const auto* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* const next = eol ? eol + 1 : end;
      const char* stop = eol ? eol : end;
      if (stop > p && stop[-1] == '\r') --stop;

      const auto* tab1 = static_cast<const char*>(std::memchr(p, '\t', stop - p));
      if (!tab1) return Error{.kind = ErrorKind::too_few_fields, .line = line, .count = 1};
      const auto* tab2 = static_cast<const char*>(std::memchr(tab1 + 1, '\t', stop - tab1 - 1));
      if (!tab2) return Error{.kind = ErrorKind::too_few_fields, .line = line, .count = 2};
      const auto* tab3 = static_cast<const char*>(std::memchr(tab2 + 1, '\t', stop - tab2 - 1));
      if (!tab3) tab3 = stop;

      const std::string_view first{p, static_cast<std::size_t>(tab1 - p)};
      const std::string_view second{tab1 + 1, static_cast<std::size_t>(tab2 - tab1 - 1)};
      const std::string_view third{tab2 + 1, static_cast<std::size_t>(tab3 - tab2 - 1)};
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
