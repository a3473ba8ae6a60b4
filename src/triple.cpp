#include "triple.hpp"

#include <algorithm>
#include <cstring>

namespace lorvane {
namespace {

std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// A fast 64-bit hash of a label, 8 bytes at a time.
std::uint64_t hash_label(std::string_view label) noexcept {
  const char* p = label.data();
  std::size_t n = label.size();
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word, 0xbf58476d1ce4e5b9ull);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = mix(h ^ word, 0x94d049bb133111ebull);
  }
  return mix(h, 0x9e3779b97f4a7c15ull);
}

bool has_non_ascii(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Label -> id map over the labels stored in a `Labels`: open addressing with
// linear probing, each slot an id and 32 bits of the label's hash. Used only
// while reading; node_ids (entities) and relation_ids are two of these.
class LabelIds {
 public:
  explicit LabelIds(Labels& labels) : labels_{labels}, slots_(1024), mask_{1023} {}

  std::uint32_t intern(std::string_view label) {
    const std::uint64_t h = hash_label(label);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        const std::uint32_t id = labels_.push_back(label);
        slot = {id + 1, tag};
        if (2 * std::size_t{labels_.size()} > slots_.size()) grow();
        return id;
      }
      if (slot.tag == tag && labels_[slot.id_plus_one - 1] == label) return slot.id_plus_one - 1;
    }
  }

 private:
  struct Slot {
    std::uint32_t id_plus_one;  // 0: empty
    std::uint32_t tag;
  };

  void grow() {
    std::vector<Slot> slots(2 * slots_.size());
    mask_ = slots.size() - 1;
    for (std::uint32_t id = 0; id < labels_.size(); ++id) {
      const std::uint64_t h = hash_label(labels_[id]);
      std::size_t i = h & mask_;
      while (slots[i].id_plus_one != 0) i = (i + 1) & mask_;
      slots[i] = {id + 1, static_cast<std::uint32_t>(h >> 32)};
    }
    slots_.swap(slots);
  }

  Labels& labels_;
  std::vector<Slot> slots_;
  std::size_t mask_;
};

}  // namespace

std::uint32_t Labels::push_back(std::string_view label) {
  const auto id = size();
  bytes_.append(label);
  ends_.push_back(bytes_.size() | (has_non_ascii(label) ? non_ascii_bit : 0));
  return id;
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

  for (std::uint64_t line = 1; p < end; ++line) {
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
    const bool hrt = order == TripleOrder::HRT;
    // The head is numbered before the tail.
    const std::uint32_t head = node_ids.intern(first);
    const std::uint32_t tail = node_ids.intern(hrt ? third : second);
    const std::uint32_t relation = relation_ids.intern(hrt ? second : third);
    out.lines.push_back({head, relation, tail});
    p = next;
  }
  out.entities.shrink_to_fit();
  out.relations.shrink_to_fit();
  return {};
}

}  // namespace lorvane
