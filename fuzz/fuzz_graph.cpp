// libFuzzer target: the whole road from file bytes to paths, as the module
// takes it (UTF-8 check, reader, graph, then draw_path: Poisson draw, walk),
// with every result checked against a plain model written here:
//   - the UTF-8 check and decode_utf8 against a decoder that works on code
//     points;
//   - the reader against a line/field splitter with a std::map for interning;
//   - the walk against the copy-and-remove walk over per-node edge lists.
// Any mismatch aborts, so the fuzzer reports wrong results as well as
// crashes, hangs and sanitizer findings.
//
// Input layout (FuzzedDataProvider): the parameters are taken from the END
// of the input, the rest is the file. From the end: a mode byte, the number
// of sample_path() calls, the mean's bits, max_path_len, random_state and a
// triple limit. The mode byte's bits choose how the mean, max_path_len and
// random_state are read, the column order, whether the limit applies and
// (bit 7) whether paths longer than 1,024 edges are refused before the walk. So any text file is a usable
// seed: a short one falls back to zero parameters.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "graph.hpp"
#include "random.hpp"
#include "reader.hpp"
#include "scan.hpp"
#include "walk.hpp"

namespace {

using namespace lorvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_graph: mismatch: %s\n", what);
  std::abort();
}

void expect(bool ok, const char* what) {
  if (!ok) fail(what);
}

// ---- UTF-8: the offset of the first ill-formed sequence, or npos ----------

std::size_t first_bad_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = s[i];
    std::size_t len;
    std::uint32_t cp, min;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
      min = 0x10000;
    } else return i;
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Decoding sequence after sequence stops where the check finds the first
// bad byte, and gives the code points the model gives.
void check_decode_utf8(std::string_view text, std::size_t bad) {
  std::size_t i = 0;
  for (char32_t cp; i < text.size();) {
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) break;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + i;
    constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};  // by length
    char32_t want = s[0] & lead_bits[length];
    for (std::size_t k = 1; k < length; ++k) want = want << 6 | (s[k] & 0x3F);
    expect(cp == want, "decode_utf8 code point");
    i += length;
  }
  expect(i == (bad == std::string_view::npos ? text.size() : bad), "decode_utf8 stops at the first bad byte");
}

void check_utf8_error(std::string_view text, const Error& error) {
  const std::size_t bad = first_bad_utf8(text);
  check_decode_utf8(text, bad);
  if (!error) {
    expect(bad == std::string_view::npos, "check_utf8 accepted ill-formed text");
    return;
  }
  expect(error.kind == ErrorKind::invalid_utf8, "check_utf8 error kind");
  expect(error.offset == bad, "check_utf8 offset of the first bad byte");
  expect(error.length >= 1 && error.length <= 3 && error.offset + error.length <= text.size(),
         "check_utf8 length of the bad sequence");
  expect(std::string_view(reinterpret_cast<const char*>(error.bytes), error.length) ==
             text.substr(error.offset, error.length),
         "check_utf8 bad bytes");
  std::uint64_t line = 1;
  for (std::size_t i = 0; i < error.offset; ++i) line += text[i] == '\n';
  expect(error.line == line, "check_utf8 line number");
  expect(error.reason && *error.reason, "check_utf8 reason");
  expect(!error_message(error, "f.tsv").empty(), "check_utf8 message");
}

// ---- The reader's model ---------------------------------------------------

struct PlainTriple {
  std::string_view head, relation, tail;
};

struct PlainRead {
  std::vector<PlainTriple> triples;
  std::uint64_t bad_line = 0;  // 0: every line has three fields
  std::uint64_t bad_count = 0;
  std::uint64_t lines = 0;
};

PlainRead plain_read(std::string_view text, TripleOrder order) {
  PlainRead out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    ++out.lines;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = fields.size() < 3 ? line.find('\t', start) : std::string_view::npos;
      fields.push_back(
          line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 3) {
      if (out.bad_line == 0) {
        out.bad_line = out.lines;
        out.bad_count = fields.size();
      }
      continue;
    }
    if (order == TripleOrder::HRT) out.triples.push_back({fields[0], fields[1], fields[2]});
    else out.triples.push_back({fields[0], fields[2], fields[1]});
  }
  return out;
}

void check_labels(const Labels& labels) {
  for (std::uint32_t id = 0; id < labels.size(); ++id) {
    bool ascii = true;
    for (const char c : labels[id]) ascii &= static_cast<unsigned char>(c) < 0x80;
    expect(labels.is_ascii(id) == ascii, "label's ASCII flag");
  }
}

// Reading `text` in one chunk.
ReadOptions whole_text(TripleOrder order, std::uint64_t limit, std::string_view text) {
  return {.order = order, .triple_limit = limit, .chunk_bytes = text.size() + 1};
}

// Checks read_triples' result against the model; true when it succeeded.
bool check_read(std::string_view text, TripleOrder order, std::uint64_t limit, const Error& error,
                const Triples& triples) {
  const PlainRead plain = plain_read(text, order);
  if (plain.lines > limit) {
    expect(error.kind == ErrorKind::too_many_triples && error.count == limit, "triple limit");
    return false;
  }
  if (plain.bad_line != 0) {
    expect(error.kind == ErrorKind::too_few_fields, "too-few-fields error kind");
    expect(error.line == plain.bad_line && error.count == plain.bad_count, "too-few-fields line and count");
    return false;
  }
  expect(!error, "read_triples failed on good text");
  expect(triples.lines.size() == plain.triples.size(), "triple count");
  std::map<std::string_view, std::uint32_t> nodes, relations;
  const auto intern = [](std::map<std::string_view, std::uint32_t>& ids, std::string_view label) {
    return ids.try_emplace(label, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  for (std::size_t i = 0; i < plain.triples.size(); ++i) {
    const PlainTriple& p = plain.triples[i];
    const Triple& t = triples.lines[i];
    const std::uint32_t head = intern(nodes, p.head), tail = intern(nodes, p.tail);
    expect(t.head == head && t.tail == tail, "entity numbering by first occurrence");
    expect(t.relation == intern(relations, p.relation), "relation numbering");
    expect(triples.entities[t.head] == p.head && triples.entities[t.tail] == p.tail, "entity labels");
    expect(triples.relations[t.relation] == p.relation, "relation label");
  }
  expect(triples.entities.size() == nodes.size() && triples.relations.size() == relations.size(),
         "distinct label counts");
  check_labels(triples.entities);
  check_labels(triples.relations);
  return true;
}

// ---- The walk's model: copy the candidate list, remove, draw --------------

struct PlainGraph {
  std::vector<std::vector<std::uint32_t>> fwd, rev;  // edge ids by node
  std::vector<Triple> edges;
};

PlainGraph plain_graph(const Triples& triples) {
  PlainGraph g;
  g.fwd.resize(triples.entities.size());
  g.rev.resize(triples.entities.size());
  g.edges.assign(triples.lines.begin(), triples.lines.end());
  for (std::uint32_t e = 0; e < g.edges.size(); ++e) {
    g.fwd[g.edges[e].head].push_back(e);
    g.rev[g.edges[e].tail].push_back(e);
  }
  return g;
}

// One emitted item: a node label id, or an edge's label id and direction.
struct Item {
  bool is_node;
  std::uint32_t label;
  bool forward;
  std::uint32_t reached;  // an edge's: the node it leads to
  bool operator==(const Item&) const = default;
};

// Records at most `cap` items, then stops the walk (as a failed allocation
// stops the module's). As the sink of draw_path, it keeps the path's length
// and refuses a path longer than `refuse_above` (as the module refuses one
// that does not fit in memory).
struct Recorder {
  std::vector<Item> items;
  std::size_t cap;
  std::uint64_t refuse_above = UINT64_MAX;
  std::uint64_t path_len = 0;
  bool begin(std::uint64_t length) {
    path_len = length;
    return length <= refuse_above;
  }
  bool add(Item item) {
    if (items.size() == cap) return false;
    items.push_back(item);
    return true;
  }
  bool node(std::uint32_t label) { return add({true, label, false, 0}); }
  bool edge(std::uint32_t label, bool forward, std::uint32_t reached) {
    return add({false, label, forward, reached});
  }
};

bool plain_walk(const PlainGraph& g, std::uint64_t path_len, ChaCha20& rng, Recorder& out) {
  std::uint32_t node = static_cast<std::uint32_t>(uniform(rng, g.fwd.size()));
  if (!out.node(node)) return false;
  bool has_prev = false;
  std::uint32_t prev = 0;
  for (std::uint64_t step = 0; step < path_len; ++step) {
    std::vector<std::uint32_t> candidates = g.fwd[node];
    candidates.insert(candidates.end(), g.rev[node].begin(), g.rev[node].end());
    std::size_t boundary = g.fwd[node].size();
    if (has_prev && candidates.size() > 1) {
      for (std::size_t p = 0; p < candidates.size(); ++p) {
        if (candidates[p] != prev) continue;
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(p));
        if (p < boundary) --boundary;
        break;
      }
    }
    const std::uint64_t i = uniform(rng, candidates.size());
    const Triple& edge = g.edges[candidates[i]];
    const bool forward = i < boundary;
    node = forward ? edge.tail : edge.head;
    if (!out.edge(edge.relation, forward, node)) return false;
    prev = candidates[i];
    has_prev = true;
  }
  return out.node(node);
}

// The text read from a stream `chunk` bytes at a time, or at offsets in
// parts of `chunk` bytes, gives what reading it in memory gives: the same
// error, or the same labels, lines and degrees; read on `threads` threads
// as well.
void check_chunked(const std::string& text, TripleOrder order, std::uint64_t limit, std::size_t chunk,
                   unsigned threads, bool at_offsets) {
  if (text.empty()) return;  // fmemopen wants at least one byte
  Triples whole, chunked;
  const Error a = read_triples(text_source(text), text.size(), whole_text(order, limit, text), whole);
  const ReadOptions options{.order = order, .triple_limit = limit, .chunk_bytes = chunk, .threads = threads};
  Error b;
  if (at_offsets) {
    const PositionalSource source = [&text](char* data, std::size_t size, std::uint64_t offset,
                                            std::size_t& got) {
      got = offset < text.size() ? std::min<std::size_t>(size, text.size() - offset) : 0;
      if (got > 0) std::memcpy(data, text.data() + offset, got);
      return Error{};
    };
    b = read_triples(source, text.size(), options, chunked);
  } else {
    std::FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    expect(stream != nullptr, "fmemopen");
    b = read_triples(stream_source(stream), text.size(), options, chunked);
    std::fclose(stream);
  }
  expect(a.kind == b.kind && a.line == b.line && a.offset == b.offset && a.length == b.length &&
             a.count == b.count,
         "chunked reading: the same error");
  if (a) return;
  const auto same_labels = [](const Labels& x, const Labels& y) {
    if (x.size() != y.size()) return false;
    for (std::uint32_t id = 0; id < x.size(); ++id)
      if (x[id] != y[id] || x.is_ascii(id) != y.is_ascii(id)) return false;
    return true;
  };
  expect(same_labels(whole.entities, chunked.entities) && same_labels(whole.relations, chunked.relations),
         "chunked reading: the same labels");
  expect(whole.lines.size() == chunked.lines.size() && whole.degrees.size() == chunked.degrees.size(),
         "chunked reading: the same sizes");
  for (std::size_t i = 0; i < whole.lines.size(); ++i)
    expect(whole.lines[i].head == chunked.lines[i].head &&
               whole.lines[i].relation == chunked.lines[i].relation &&
               whole.lines[i].tail == chunked.lines[i].tail,
           "chunked reading: the same lines");
  for (std::size_t v = 0; v < whole.degrees.size(); ++v)
    expect(whole.degrees[v].fwd == chunked.degrees[v].fwd && whole.degrees[v].rev == chunked.degrees[v].rev,
           "chunked reading: the same degrees");
}

// Whether `rest`, the bytes from a text's first bad sequence to its end,
// only begin a character: some continuation makes them a valid one.
bool begins_a_character(std::string_view rest) {
  if (rest.empty() || rest.size() > 3) return false;
  for (const char first : {'\x80', '\x90', '\xA0'})
    for (std::size_t more = 1; more + rest.size() <= 4; ++more) {
      std::string whole{rest};
      whole += first;
      whole.append(more - 1, '\x80');
      if (first_bad_utf8(whole) == std::string_view::npos) return true;
    }
  return false;
}

// A source that gives the bytes of `text` before `cut` and then fails (a
// read error, damaged gzip data) ends the input there: the error is the
// first bad UTF-8 sequence before `cut` unless `cut` only cuts a character,
// else the source's; on `threads` threads, in order or at offsets, in
// chunks of `chunk` bytes.
void check_cut(const std::string& text, std::size_t cut, std::size_t chunk, unsigned threads,
               bool at_offsets) {
  const std::string_view before = std::string_view{text}.substr(0, cut);
  const Error eio{.kind = ErrorKind::os, .os_errno = EIO};
  const ReadOptions options{.chunk_bytes = chunk, .threads = threads, .stop = {}};
  Triples triples;
  Error error;
  if (at_offsets) {
    const PositionalSource source = [&](char* data, std::size_t size, std::uint64_t offset,
                                        std::size_t& got) {
      const std::size_t begin = std::min<std::uint64_t>(offset, text.size());
      got = std::min(size, std::max(begin, cut) - begin);
      if (got > 0) std::memcpy(data, text.data() + begin, got);
      return got < size && begin + got < text.size() ? eio : Error{};
    };
    error = read_triples(source, text.size(), options, triples);
  } else {
    std::size_t at = 0;
    const ByteSource source = [&](char* data, std::size_t size, std::size_t& got) {
      got = std::min(size, cut - std::min(at, cut));
      if (got > 0) std::memcpy(data, text.data() + at, got);
      at += got;
      return got < size ? eio : Error{};
    };
    error = read_triples(source, text.size(), options, triples);
  }
  const std::size_t bad = first_bad_utf8(before);
  if (bad != std::string_view::npos && !begins_a_character(before.substr(bad)))
    expect(error.kind == ErrorKind::invalid_utf8 && error.offset == bad,
           "a failing source: the bad byte before");
  else expect(error.kind == ErrorKind::os && error.os_errno == EIO, "a failing source: its failure");
}

// ---- Parameters -----------------------------------------------------------

constexpr double extreme_means[] = {
    5e-324,
    1e-300,
    1e-9,
    0.5,
    1.0,
    9.999999999999998,
    10.0,
    10.000000000000002,
    12.5,
    1e3,
    1e9,
    1e15,
    1e300,
    1.7e308,
    std::numeric_limits<double>::max(),
    0.0,
    -0.0,
    -1.0,
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
};

constexpr std::uint64_t extreme_counts[] = {0, 1, 2, 3, UINT64_MAX - 2, UINT64_MAX - 1, UINT64_MAX};

constexpr std::size_t walk_cap = 1024;  // items recorded per walk

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto mode = in.ConsumeIntegral<std::uint8_t>();
  const unsigned calls = 1 + in.ConsumeIntegral<std::uint8_t>() % 4;
  const auto mean_bits = in.ConsumeIntegral<std::uint64_t>();
  auto max_path_len = in.ConsumeIntegral<std::uint64_t>();
  auto random_state = in.ConsumeIntegral<std::uint64_t>();
  const auto limit_byte = in.ConsumeIntegral<std::uint8_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  double mean;
  switch (mode & 3) {
    case 0: mean = std::bit_cast<double>(mean_bits); break;  // any double at all
    case 1: mean = static_cast<double>(mean_bits % 4096) / 64.0; break;
    default: mean = extreme_means[mean_bits % std::size(extreme_means)]; break;
  }
  if (mode & 4) max_path_len %= 48;
  else if (mode & 8) max_path_len = extreme_counts[max_path_len % std::size(extreme_counts)];
  if (mode & 16) random_state = extreme_counts[random_state % std::size(extreme_counts)];
  const TripleOrder order = mode & 32 ? TripleOrder::HTR : TripleOrder::HRT;
  const std::uint64_t limit = mode & 64 ? limit_byte % 16 : max_triples;

  // Bytes -> UTF-8 check.
  const Error utf8 = check_utf8(text);
  check_utf8_error(text, utf8);
  // Every input is read in order on one thread, and on 3 threads in order
  // or (by its size's parity) at offsets.
  check_chunked(text, order, limit, 1 + (limit_byte >> 4), 1, false);
  check_chunked(text, order, limit, 1 + (limit_byte >> 4), 3, text.size() % 2 == 1);
  // Half the inputs are also read from a source that fails inside them, as
  // damaged gzip data or a bad sector does, on 1 and 3 threads.
  if ((mean_bits >> 32 & 1) && !text.empty()) {
    const std::size_t cut = (mean_bits >> 33) % text.size();
    check_cut(text, cut, 1 + (limit_byte >> 4), 1, false);
    check_cut(text, cut, 1 + (limit_byte >> 4), 3, text.size() % 2 == 1);
  }
  if (utf8) return 0;

  // -> triples.
  Triples triples;
  const Error read = read_triples(text_source(text), text.size(), whole_text(order, limit, text), triples);
  if (!check_read(text, order, limit, read, triples)) {
    expect(!error_message(read, "f.tsv").empty(), "reader message");
    return 0;
  }
  if (order == TripleOrder::HRT && limit == max_triples) {
    KG built;
    expect(!build_graph(text, built), "build_graph failed on good text");
    expect(built.node_count() == triples.entities.size() && built.edge_count() == triples.lines.size(),
           "build_graph's graph size");
  }

  // -> graph.
  const PlainGraph plain = plain_graph(triples);
  const KG kg = KG::from_triples(Triples(triples));
  // Half the inputs are also built on 3 threads (starting threads is most
  // of a small input's time).
  const bool build_threaded = mode & 128;
  KG threaded;
  if (build_threaded)
    expect(!KG::from_triples(Triples(triples), threaded, {.threads = 3, .stop = {}}),
           "threaded build failed");
  expect(kg.node_count() == triples.entities.size() && kg.edge_count() == triples.lines.size(), "graph size");
  const auto same_entries = [](std::span<const Edge> a, std::span<const Edge> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Edge& x, const Edge& y) {
      return x.node == y.node && x.label == y.label && x.twin == y.twin;
    });
  };
  for (std::uint32_t v = 0; v < kg.node_count(); ++v) {
    const Node node = kg.node(v);
    expect(node.edges_fwd.size() == plain.fwd[v].size() && node.edges_rev.size() == plain.rev[v].size(),
           "node degrees");
    expect(node.label == triples.entities[v], "node label");
    if (!build_threaded) continue;
    const Node other = threaded.node(v);
    expect(same_entries(node.edges_fwd, other.edges_fwd) && same_entries(node.edges_rev, other.edges_rev),
           "threaded build's runs");
  }

  // -> walks, as sample_path() makes them.
  if (!Poisson::valid_mean(mean)) {
    expect(!error_message(Error{.kind = ErrorKind::invalid_mean, .value = mean}, "").empty(), "mean message");
    return 0;
  }
  if (kg.node_count() == 0) return 0;  // the module raises "the graph is empty"
  const Poisson poisson{mean};
  ChaCha20 rng{ChaCha20::seed_from(random_state)};
  for (unsigned call = 0; call < calls; ++call) {
    // The model's stream: the Poisson draw, then the walk.
    ChaCha20 plain_rng = rng;
    const double draw = poisson(plain_rng);
    expect(draw >= 0.0 && std::floor(draw) == draw, "Poisson draw is a whole number >= 0");
    const std::uint64_t path_len = path_length(draw, max_path_len);
    expect(path_len <= max_path_len, "path length within max_path_len");
    // draw + 1 is exact below 2^53; above, the path is refused for memory anyway.
    if (draw < 0x1.0p53 && max_path_len > static_cast<std::uint64_t>(draw))
      expect(path_len == static_cast<std::uint64_t>(draw) + 1, "path length is the draw plus one");

    Recorder got{{}, walk_cap, mode & 128 ? walk_cap : UINT64_MAX}, want{{}, walk_cap};
    const bool whole = draw_path(kg, poisson, max_path_len, rng, got);
    expect(got.path_len == path_len, "draw_path's path length");
    if (path_len > got.refuse_above) {
      // Refused before the walk: no draw past the Poisson draw.
      expect(!whole && got.items.empty(), "a refused path is not walked");
    } else {
      const bool plain_whole = plain_walk(plain, path_len, plain_rng, want);
      expect(whole == plain_whole && got.items == want.items, "walk differs from copy-and-remove");
      if (whole) expect(got.items.size() == path_len + 2, "path of path_len + 2 items");
    }
    ChaCha20 a = rng, b = plain_rng;
    expect(a.next_u64() == b.next_u64(), "walk used a different number of draws");
  }
  return 0;
}
