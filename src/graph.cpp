#include "graph.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "file.hpp"
#include "platform.hpp"
#include "reader.hpp"

namespace lorvane {

namespace {

// Lines placed between two stop checks in the build.
constexpr std::size_t lines_per_check = std::size_t{1} << 20;

// Lines placed per step of a build on several threads: few enough that what
// one step leaves for the next stays in the caches.
constexpr std::size_t lines_per_block = std::size_t{1} << 18;

}  // namespace

Error KG::from_triples(Triples&& triples, KG& out, const LoadOptions& options) {
  KG kg;
  TripleArray lines = std::move(triples.lines);  // released on return
  kg.node_labels_ = std::move(triples.entities);
  kg.edge_labels_ = std::move(triples.relations);
  kg.edge_count_ = lines.size();
  const std::uint32_t nodes = kg.node_count();

  // Each node's run: forward part first, reverse part after. While the
  // entries are placed, a node's start record is its cursor: the next free
  // forward and reverse positions, one record per node, so each end of a
  // line costs one access.
  kg.starts_ = std::make_unique_for_overwrite<Start[]>(std::size_t{nodes} + 1);
  advise_huge_pages(kg.starts_.get(), (std::size_t{nodes} + 1) * sizeof(Start));
  {
    const std::vector<Degree> degrees = std::move(triples.degrees);
    std::uint32_t begin = 0;
    for (std::uint32_t v = 0; v < nodes; ++v) {
      kg.starts_[v] = {begin, begin + degrees[v].fwd};
      begin += degrees[v].fwd + degrees[v].rev;
    }
    kg.starts_[nodes] = {begin, begin};
  }
  kg.edges_ = std::make_unique_for_overwrite<Edge[]>(2 * lines.size());
  advise_huge_pages(kg.edges_.get(), 2 * lines.size() * sizeof(Edge));
  const unsigned threads = std::min(options.threads, max_load_threads);
  if (threads > 1) {
    if (Error error = kg.place_entries_parallel(lines, threads, options.stop)) return error;
  } else {
    if (Error error = kg.place_entries(lines, options.stop)) return error;
  }

  // Each cursor has stopped where the next part begins: node v's forward
  // cursor where its reverse part begins, its reverse cursor where node
  // v + 1's run begins.
  Start* const cursors = kg.starts_.get();
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < nodes; ++v) {
    const Start end = cursors[v];
    cursors[v] = {begin, end.fwd};
    begin = end.rev;
  }
  out = std::move(kg);
  return {};
}

KG KG::from_triples(Triples&& triples) {
  KG kg;
  from_triples(std::move(triples), kg, {});
  return kg;
}

// Entries in file order, so every part of every run is in ascending order.
// Lines are read in order, the nodes they touch in no order: those are
// fetched `ahead` lines early, and the entries' places half as early.
Error KG::place_entries(const TripleArray& lines, const StopCheck& stop) {
  Start* const cursors = starts_.get();
  Edge* const edges = edges_.get();
  constexpr std::size_t ahead = 16;
  for (std::size_t block = 0; block < lines.size(); block += lines_per_check) {
    if (stop()) return Error{.kind = ErrorKind::interrupted};
    const std::size_t block_end = std::min(lines.size(), block + lines_per_check);
    for (std::size_t i = block; i < block_end; ++i) {
      if (i + ahead < lines.size()) {
        prefetch(&cursors[lines[i + ahead].head]);
        prefetch(&cursors[lines[i + ahead].tail]);
      }
      if (i + ahead / 2 < lines.size()) {  // where that line's entries will go, by now known
        prefetch(&edges[cursors[lines[i + ahead / 2].head].fwd]);
        prefetch(&edges[cursors[lines[i + ahead / 2].tail].rev]);
      }
      const Triple& t = lines[i];
      const std::uint32_t fwd_at = cursors[t.head].fwd++;
      const std::uint32_t rev_at = cursors[t.tail].rev++;
      edges[fwd_at] = {t.tail, t.relation, t.head == t.tail ? fwd_at : rev_at};
      edges[rev_at] = {t.head, t.relation, fwd_at};
    }
  }
  return {};
}

// The same on several threads, a block of lines at a time, in three steps
// that each split the work evenly and need memory for a block only:
//  - sort: each thread takes a slice of the block's lines and lists their
//    ends by the range of nodes they fall in (the ranges hold about as many
//    entries each), in file order;
//  - count: each thread takes a range and moves the cursors of the ends
//    listed for it, slice after slice: where each entry goes, in file order
//    as in place_entries;
//  - write: each thread takes a slice of the block's lines and writes their
//    two entries, twins and all, since both places are known.
// The three steps run at once on three blocks in a row, each block's lists
// and places kept until the next step has read them. The threads wait for
// each other between steps at a barrier rather than a new job: a sleeping
// thread is slow to wake.
Error KG::place_entries_parallel(const TripleArray& lines, unsigned threads, const StopCheck& stop) {
  const std::uint32_t nodes = node_count();
  Start* const cursors = starts_.get();
  Edge* const edges = edges_.get();
  const std::uint64_t entries = 2 * lines.size();
  std::vector<std::uint32_t> first(threads + 1, nodes);  // each range's first node
  first[0] = 0;
  for (std::uint32_t v = 0, range = 1; v < nodes && range < threads; ++v)
    while (range < threads && cursors[v].fwd >= entries * range / threads) first[range++] = v;
  const auto range_of = [&](std::uint32_t v) {
    std::uint8_t range = 0;
    for (unsigned r = 1; r < threads; ++r) range += v >= first[r];
    return range;
  };

  const std::size_t block_lines = std::clamp<std::size_t>(lines.size(), 1, lines_per_block);
  const std::size_t blocks = (lines.size() + block_lines - 1) / block_lines;
  const auto slice_begin = [&](std::size_t block, std::size_t slice) {
    const std::size_t begin = block * block_lines, size = std::min(lines.size() - begin, block_lines);
    return begin + size * slice / threads;
  };
  // An end of line i is listed as 2 i for its head, 2 i + 1 for its tail,
  // and its place kept at that index less twice the block's first line.
  // Two blocks of each, by block parity. Of a block, slice s lists the ends
  // in range r at ends[lists[s][r] .. lists[s][r + 1]); each slice's row
  // of `lists` (and of `next`, the slice's own) fills whole cache lines.
  std::vector<std::uint32_t> ends(2 * 2 * block_lines), places(2 * 2 * block_lines);
  std::vector<std::uint8_t> ranges(2 * block_lines);  // of the ends being sorted
  const std::size_t row = (threads + 1 + 7) / 8 * 8;
  std::vector<std::size_t> lists(2 * threads * row), next(threads * row);
  constexpr std::size_t ahead = 16;

  const auto sort = [&](std::size_t block, std::size_t slice) {
    const std::size_t begin = slice_begin(block, slice), end = slice_begin(block, slice + 1);
    const std::size_t base = 2 * (begin - block * block_lines);  // this slice's first end in the block
    std::uint8_t* const range = ranges.data() + base;
    std::size_t* const list = lists.data() + (block % 2 * threads + slice) * row;
    std::fill(list, list + threads + 1, 0);
    for (std::size_t i = begin, e = 0; i < end; ++i, e += 2) {
      range[e] = range_of(lines[i].head);
      range[e + 1] = range_of(lines[i].tail);
      ++list[range[e] + 1];
      ++list[range[e + 1] + 1];
    }
    list[0] = block % 2 * 2 * block_lines + base;
    for (unsigned r = 0; r < threads; ++r) list[r + 1] += list[r];
    std::size_t* const at = next.data() + slice * row;
    std::copy(list, list + threads, at);
    for (std::size_t i = begin, e = 0; i < end; ++i, e += 2) {
      const std::uint32_t head_end = static_cast<std::uint32_t>(2 * i);
      ends[at[range[e]]++] = head_end;
      ends[at[range[e + 1]]++] = head_end + 1;
    }
  };
  const auto count = [&](std::size_t block, std::size_t r) {
    std::uint32_t* const place = places.data() + block % 2 * 2 * block_lines - 2 * block * block_lines;
    for (std::size_t slice = 0; slice < threads; ++slice) {
      const std::size_t* const list = lists.data() + (block % 2 * threads + slice) * row;
      const std::size_t end = list[r + 1];
      for (std::size_t at = list[r]; at < end; ++at) {
        if (at + ahead < end) {
          const std::uint32_t later = ends[at + ahead];
          const Triple& t = lines[later / 2];
          prefetch(&cursors[later % 2 ? t.tail : t.head]);
        }
        const std::uint32_t e = ends[at];
        const Triple& t = lines[e / 2];
        Start& cursor = cursors[e % 2 ? t.tail : t.head];
        place[e] = e % 2 ? cursor.rev++ : cursor.fwd++;
      }
    }
  };
  const auto write = [&](std::size_t block, std::size_t slice) {
    const std::size_t begin = slice_begin(block, slice), end = slice_begin(block, slice + 1);
    const std::uint32_t* const place = places.data() + block % 2 * 2 * block_lines - 2 * block * block_lines;
    for (std::size_t i = begin; i < end; ++i) {
      if (i + ahead < end) {
        prefetch(&edges[place[2 * (i + ahead)]]);
        prefetch(&edges[place[2 * (i + ahead) + 1]]);
      }
      const Triple& t = lines[i];
      const std::uint32_t fwd_at = place[2 * i], rev_at = place[2 * i + 1];
      edges[fwd_at] = {t.tail, t.relation, t.head == t.tail ? fwd_at : rev_at};
      edges[rev_at] = {t.head, t.relation, fwd_at};
    }
  };

  // As many tasks as threads, so each runs on its own thread and they can
  // wait for each other. The stop is asked on the calling thread only.
  Workers workers{threads};
  SpinBarrier barrier{threads};
  std::atomic<bool> stopped = false;
  const std::thread::id caller = std::this_thread::get_id();
  workers.run(threads, [&](std::size_t r) {
    for (std::size_t step = 0; step < blocks + 2; ++step) {
      if (step < blocks) sort(step, r);
      if (step >= 1 && step <= blocks) count(step - 1, r);
      if (step >= 2) write(step - 2, r);
      if (std::this_thread::get_id() == caller && stop()) stopped = true;
      barrier.arrive_and_wait();
      if (stopped) return;
    }
  });
  if (stopped) return Error{.kind = ErrorKind::interrupted};
  return {};
}

Node KG::node(std::uint32_t id) const noexcept {
  const Start start = starts_[id], next = starts_[id + 1];
  const Edge* run = edges_.get();
  return {id, {run + start.fwd, run + start.rev}, {run + start.rev, run + next.fwd}, node_labels_[id]};
}

std::size_t KG::memory_bytes() const noexcept {
  return node_labels_.memory_bytes() + edge_labels_.memory_bytes() +
         (std::size_t{node_count()} + 1) * sizeof(Start) + 2 * edge_count_ * sizeof(Edge);
}

namespace {

// The graph of what a read gave, unless the read failed.
Error build_from(Error read, Triples& triples, KG& kg, const LoadOptions& options) {
  if (read) return read;
  return KG::from_triples(std::move(triples), kg, options);
}

ReadOptions read_options(const LoadOptions& options) {
  return {.threads = options.threads, .stop = options.stop};
}

}  // namespace

Error load_graph(const ByteSource& source, std::uint64_t size_hint, KG& kg, const LoadOptions& options) {
  Triples triples;
  return build_from(read_triples(source, size_hint, read_options(options), triples), triples, kg, options);
}

Error build_graph(std::string_view text, KG& kg, const LoadOptions& options) {
  Triples triples;
  // Text that fits is one chunk.
  ReadOptions read = read_options(options);
  read.chunk_bytes = std::min(default_chunk_bytes, text.size() + 1);
  return build_from(read_triples(text_source(text), text.size(), read, triples), triples, kg, options);
}

Error load_graph(const std::string& path, KG& kg, const LoadOptions& options) {
  File file;
  std::uint64_t size;
  if (Error error = open_file(path, file, size)) return error;
  return load_graph(stream_source(file.get()), size, kg, options);
}

}  // namespace lorvane
