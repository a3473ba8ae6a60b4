#include "graph.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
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
constexpr std::size_t lines_per_block = std::size_t{1} << 17;

}  // namespace

// Each line's weight at its two entries: the lines replayed in order, each
// node's forward and reverse cursors as when the entries were placed.
void KG::place_weights(const KG& kg, const TripleArray& lines, const std::vector<double>& line_weights,
                       std::vector<double>& entry_weights) {
  std::vector<Start> cursors(kg.starts_.get(), kg.starts_.get() + kg.node_count());
  entry_weights.assign(2 * lines.size(), 0.0);
  for (std::size_t i = 0; i < lines.size() && i < line_weights.size(); ++i) {
    entry_weights[cursors[lines[i].head].fwd++] = line_weights[i];
    entry_weights[cursors[lines[i].tail].rev++] = line_weights[i];
  }
}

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
  if (options.line_weights && options.entry_weights)
    place_weights(kg, lines, *options.line_weights, *options.entry_weights);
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

// The same on several threads, a block of lines at a time, in three kinds
// of task that need memory for a block only:
//  - sort: a slice of the block's lines, whose ends it lists by the range of
//    nodes they fall in (the ranges hold about as many entries each), in
//    file order;
//  - count: a range, whose cursors it moves for the ends listed for it,
//    slice after slice: where each entry goes, in file order as in
//    place_entries;
//  - write: a slice of the block's lines, whose two entries it writes, twins
//    and all, since both places are known.
// The threads take the tasks in one order, in which each task comes after
// those it waits for: block k is sorted, then counted, then written, as
// block k + 1 is counted and block k + 2 sorted; each block's lists and
// places are kept until the next kind of task has read them. A thread held
// up (the cores may be shared) takes fewer tasks.
Error KG::place_entries_parallel(const TripleArray& lines, unsigned threads, const StopCheck& stop) {
  const std::uint32_t nodes = node_count();
  Start* const cursors = starts_.get();
  Edge* const edges = edges_.get();
  const std::uint64_t entries = 2 * lines.size();
  const unsigned parts = threads;  // ranges, and slices of a block

  // Range r holds the nodes first[r] .. first[r + 1] - 1; past first[parts],
  // the bounds of the search are above every node.
  const unsigned search = std::bit_floor(parts);
  std::vector<std::uint32_t> first(2 * search, UINT32_MAX);
  first[0] = 0;
  std::fill(first.begin() + 1, first.begin() + parts + 1, nodes);
  for (std::uint32_t v = 0, range = 1; v < nodes && range < parts; ++v)
    while (range < parts && cursors[v].fwd >= entries * range / parts) first[range++] = v;
  const auto range_of = [&](std::uint32_t v) {
    unsigned range = 0;
    for (unsigned step = search; step > 0; step /= 2) range += first[range + step] <= v ? step : 0;
    return static_cast<std::uint8_t>(range);
  };

  const std::size_t block_lines = std::clamp<std::size_t>(lines.size(), 1, lines_per_block);
  const std::size_t blocks = (lines.size() + block_lines - 1) / block_lines;
  const auto slice_begin = [&](std::size_t block, std::size_t slice) {
    const std::size_t begin = block * block_lines, size = std::min(lines.size() - begin, block_lines);
    return begin + size * slice / parts;
  };
  // Of a block, slice s lists the ends in range r by the node they fall on
  // and their line's index in the block, head ends at ends[lists[s][r] ..
  // lists[s][r + 1]), tail ends at ends[lists[s][parts + r] .. lists[s][parts
  // + r + 1]); their places are kept by line in block, head end first. Two
  // blocks of each, by block parity. Each slice's row of `lists` (and each
  // thread's of `next`) fills whole cache lines.
  struct End {
    std::uint32_t node;
    std::uint32_t line;
  };
  std::vector<End> ends(2 * 2 * block_lines);
  std::vector<std::uint32_t> places(2 * 2 * block_lines);
  const std::size_t row = (2 * parts + 1 + 7) / 8 * 8;
  std::vector<std::size_t> lists(2 * parts * row), next(threads * row);
  const std::size_t slice_ends = 2 * ((block_lines + parts - 1) / parts);
  std::vector<std::uint8_t> ranges(threads * slice_ends);  // of the ends a thread sorts
  constexpr std::size_t ahead = 16;

  const auto sort = [&](std::size_t block, std::size_t slice, std::size_t thread) {
    const std::size_t begin = slice_begin(block, slice), end = slice_begin(block, slice + 1);
    std::uint8_t* const range = ranges.data() + thread * slice_ends;
    std::size_t* const list = lists.data() + (block % 2 * parts + slice) * row;
    std::fill(list, list + 2 * parts + 1, 0);
    for (std::size_t i = begin, e = 0; i < end; ++i, e += 2) {
      range[e] = range_of(lines[i].head);
      range[e + 1] = range_of(lines[i].tail);
      ++list[range[e] + 1];
      ++list[parts + range[e + 1] + 1];
    }
    list[0] = block % 2 * 2 * block_lines + 2 * (begin - block * block_lines);
    for (unsigned r = 0; r < 2 * parts; ++r) list[r + 1] += list[r];
    std::size_t* const at = next.data() + thread * row;
    std::copy(list, list + 2 * parts, at);
    for (std::size_t i = begin, e = 0; i < end; ++i, e += 2) {
      const std::uint32_t line = static_cast<std::uint32_t>(i - block * block_lines);
      ends[at[range[e]]++] = {lines[i].head, line};
      ends[at[parts + range[e + 1]]++] = {lines[i].tail, line};
    }
  };
  const auto count = [&](std::size_t block, std::size_t r) {
    std::uint32_t* const place = places.data() + block % 2 * 2 * block_lines;
    for (std::size_t slice = 0; slice < parts; ++slice) {
      const std::size_t* const list = lists.data() + (block % 2 * parts + slice) * row;
      for (unsigned side = 0; side < 2; ++side) {
        std::uint32_t Start::*const cursor = side == 0 ? &Start::fwd : &Start::rev;
        const std::size_t end = list[side * parts + r + 1];
        for (std::size_t at = list[side * parts + r]; at < end; ++at) {
          if (at + ahead < end) prefetch(&cursors[ends[at + ahead].node]);
          place[2 * ends[at].line + side] = (cursors[ends[at].node].*cursor)++;
        }
      }
    }
  };
  const auto write = [&](std::size_t block, std::size_t slice) {
    const std::size_t begin = slice_begin(block, slice), end = slice_begin(block, slice + 1);
    const std::uint32_t* const place = places.data() + block % 2 * 2 * block_lines;
    for (std::size_t i = begin, line = begin - block * block_lines; i < end; ++i, ++line) {
      if (i + ahead < end) {
        prefetch(&edges[place[2 * (line + ahead)]]);
        prefetch(&edges[place[2 * (line + ahead) + 1]]);
      }
      const Triple& t = lines[i];
      const std::uint32_t fwd_at = place[2 * line], rev_at = place[2 * line + 1];
      edges[fwd_at] = {t.tail, t.relation, t.head == t.tail ? fwd_at : rev_at};
      edges[rev_at] = {t.head, t.relation, fwd_at};
    }
  };

  // The tasks in order: per step s, `parts` each of sort block s, count
  // block s - 1 and write block s - 2, where those blocks exist.
  enum Kind { sorted, counted, written };
  const std::size_t tasks = (blocks + 2) * 3 * parts;
  std::atomic<std::size_t> taken = 0;
  std::vector<std::atomic<unsigned>> done(3 * blocks);          // tasks done by block and kind
  std::vector<std::atomic<std::size_t>> counted_blocks(parts);  // by range
  std::atomic<bool> stopped = false;
  const auto all_done = [&](std::size_t block, Kind kind) { return done[3 * block + kind] == parts; };
  // Waits for `ready`, yielding the core meanwhile but never sleeping: the
  // waits are short and a sleeping thread is slow to wake. False if stopped.
  const auto await = [&](const auto& ready) {
    while (!ready()) {
      if (stopped) return false;
      std::this_thread::yield();
    }
    return true;
  };
  const auto run = [&](std::size_t task, std::size_t thread) {
    const std::size_t step = task / (3 * parts), part = task % parts;
    const Kind kind = static_cast<Kind>(task / parts % 3);
    if (step < kind || step - kind >= blocks) return true;
    const std::size_t block = step - kind;
    switch (kind) {
      case sorted:
        if (!await([&] { return block < 2 || all_done(block - 2, counted); })) return false;
        sort(block, part, thread);
        break;
      case counted:
        if (!await([&] {
              return all_done(block, sorted) && counted_blocks[part] == block &&
                     (block < 2 || all_done(block - 2, written));
            }))
          return false;
        count(block, part);
        ++counted_blocks[part];
        break;
      case written:
        if (!await([&] { return all_done(block, counted); })) return false;
        write(block, part);
        break;
    }
    ++done[3 * block + kind];
    return true;
  };

  // The stop is asked on the calling thread only: first, then between its
  // tasks.
  if (stop()) return Error{.kind = ErrorKind::interrupted};
  Workers workers{threads};
  fault_in(workers, edges, entries * sizeof(Edge));  // the entries land at random
  const std::thread::id caller = std::this_thread::get_id();
  workers.run(threads, [&](std::size_t thread) {
    for (std::size_t task; !stopped && (task = taken++) < tasks;) {
      if (!run(task, thread)) return;
      if (std::this_thread::get_id() == caller && stop()) stopped = true;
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

Error load_graph(const PositionalSource& source, std::uint64_t size_hint, KG& kg,
                 const LoadOptions& options) {
  Triples triples;
  return build_from(read_triples(source, size_hint, read_options(options), triples), triples, kg, options);
}

Error load_graph(const PartSource& source, std::uint64_t size_hint, KG& kg, const LoadOptions& options) {
  Triples triples;
  return build_from(read_triples(source, size_hint, read_options(options), triples), triples, kg, options);
}

Error load_graph(const std::string& path, KG& kg, const LoadOptions& options) {
  File file;
  std::uint64_t size;
  if (Error error = open_file(path, file, size)) return error;
  LoadOptions sized = options;
  sized.threads = threads_for_input(options.threads, size);
  // A regular file is read at offsets, by each thread the parts it parses.
  if (size > 0 && sized.threads > 1) return load_graph(file_source_at(fileno(file.get())), size, kg, sized);
  return load_graph(stream_source(file.get()), size, kg, sized);
}

}  // namespace lorvane
