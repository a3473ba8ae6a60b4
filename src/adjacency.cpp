// The graph's entries placed on several threads (KG::place_entries_parallel).
//
// The nodes are cut into buckets of consecutive nodes whose runs take about
// bucket_entries entries, so that a bucket's runs and its nodes' cursors fit
// in a core's L2 cache. The lines are taken in rounds; each round goes
// through three kinds of task:
//  - scatter (per slice of the round's lines): lists the slice's edge ends
//    by bucket, in line order (a counting sort);
//  - place (per group of buckets): moves the buckets' cursors over their
//    ends, slice after slice: where each entry goes, in line order as in
//    place_entries;
//  - write (per group of buckets): writes each end's entry, twin and all,
//    since the places of both ends of its line are known by then.
// Only a bucket's own runs and cursors are written at random, and they fit
// in the cache; what is read at random (the round's lines and places) fits
// in it too. The steps run in a pipeline: one job of tasks scatters round
// s, places round s - 1 and writes round s - 2, which touch different
// memory, so a round needs one wait for the slowest thread, not three.
#include <algorithm>
#include <atomic>
#include <vector>

#include "graph.hpp"
#include "platform.hpp"
#include "workers.hpp"

namespace lorvane {

namespace {

// Entries per bucket: 768 KiB of runs, inside a core's L2 (2 MiB here).
constexpr std::uint64_t bucket_entries = std::uint64_t{1} << 16;
// Lines per round: the round's lines and places (2.5 MiB together) are
// read at random by the write step.
constexpr std::size_t round_lines = std::size_t{1} << 17;
// Nodes per entry of the table that finds a node's bucket.
constexpr unsigned group_shift = 5;
constexpr std::size_t ahead = 16;

// An edge end listed for its bucket: its node, and its line's index in the
// round times two, plus one for the tail end.
struct End {
  std::uint32_t node;
  std::uint32_t line_side;
};

// What a round's steps hand on: its ends by slice, then bucket; where each
// slice's buckets begin among them (slices * (buckets + 1)); each end's
// place, by line_side.
struct Round {
  std::vector<End> ends;
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> places;
};

}  // namespace

Error KG::place_entries_parallel(const TripleArray& lines, Workers& workers, const StopCheck& stop) {
  const std::uint32_t nodes = node_count();
  Start* const cursors = starts_.get();
  Edge* const edges = edges_.get();
  const std::uint64_t entries = 2 * lines.size();
  const std::size_t threads = workers.threads();

  // Bucket b holds nodes first[b] .. first[b + 1] - 1 (some buckets may be
  // empty: a node with more entries than a bucket holds has one alone).
  const std::size_t buckets =
      std::clamp<std::uint64_t>((entries + bucket_entries - 1) / bucket_entries, 1, std::uint64_t{1} << 24);
  std::vector<std::uint32_t> first(buckets + 1, nodes);
  first[0] = 0;
  for (std::size_t b = 1; b < buckets; ++b) {
    const std::uint64_t from = entries * b / buckets;
    first[b] = static_cast<std::uint32_t>(
        std::partition_point(cursors, cursors + nodes, [&](const Start& s) { return s.fwd < from; }) -
        cursors);
  }
  // The bucket of every 2^group_shift-th node; a node's own is at most a
  // few buckets on.
  std::vector<std::uint32_t> coarse((std::size_t{nodes} >> group_shift) + 1);
  for (std::size_t g = 0, b = 0; g < coarse.size(); ++g) {
    const std::uint64_t v = std::uint64_t{g} << group_shift;
    while (b + 1 < buckets && first[b + 1] <= v) ++b;
    coarse[g] = static_cast<std::uint32_t>(b);
  }
  const auto bucket_of = [&](std::uint32_t v) {
    std::uint32_t b = coarse[v >> group_shift];
    while (first[b + 1] <= v) ++b;
    return b;
  };

  const std::size_t rounds = (lines.size() + round_lines - 1) / round_lines;
  const std::size_t slices = 2 * std::size_t{threads};
  const std::size_t groups = std::min<std::size_t>(buckets, 4 * std::size_t{threads});
  const std::size_t slice_lines = (round_lines + slices - 1) / slices;
  std::vector<Round> kept(3);
  for (Round& round : kept) {
    round.ends.resize(2 * std::min(round_lines, lines.size()));
    round.begin.resize(slices * (buckets + 1));
    round.places.resize(round.ends.size());
  }
  // Per thread: the buckets of a slice's ends, and the next free place of
  // each bucket in the slice.
  std::vector<std::vector<std::uint32_t>> of_end(threads, std::vector<std::uint32_t>(2 * slice_lines));
  std::vector<std::vector<std::uint32_t>> next(threads, std::vector<std::uint32_t>(buckets));

  const auto round_begin = [&](std::size_t r) { return r * round_lines; };
  const auto round_size = [&](std::size_t r) {
    return std::min(round_lines, lines.size() - r * round_lines);
  };

  const auto scatter = [&](std::size_t r, std::size_t slice, std::size_t thread) {
    Round& round = kept[r % 3];
    const std::size_t size = round_size(r);
    const std::size_t begin = size * slice / slices, end = size * (slice + 1) / slices;
    const Triple* const at = lines.data() + round_begin(r);
    std::uint32_t* const row = round.begin.data() + slice * (buckets + 1);
    std::uint32_t* const bucket = of_end[thread].data();
    std::fill(row, row + buckets + 1, 0);
    for (std::size_t i = begin, e = 0; i < end; ++i, e += 2) {
      bucket[e] = bucket_of(at[i].head);
      bucket[e + 1] = bucket_of(at[i].tail);
      ++row[bucket[e] + 1];
      ++row[bucket[e + 1] + 1];
    }
    row[0] = static_cast<std::uint32_t>(2 * begin);
    for (std::size_t b = 0; b < buckets; ++b) row[b + 1] += row[b];
    std::uint32_t* const to = next[thread].data();
    std::copy(row, row + buckets, to);
    End* const ends = round.ends.data();
    for (std::size_t i = begin, e = 0; i < end; ++i, e += 2) {
      const auto line = static_cast<std::uint32_t>(2 * i);
      ends[to[bucket[e]]++] = {at[i].head, line};
      ends[to[bucket[e + 1]]++] = {at[i].tail, line | 1};
    }
  };
  // The ends of group g's buckets in slice s: one stretch, as the buckets
  // of a group are consecutive.
  const auto group_ends = [&](const Round& round, std::size_t g, std::size_t slice) {
    const std::uint32_t* const row = round.begin.data() + slice * (buckets + 1);
    return std::pair{row[buckets * g / groups], row[buckets * (g + 1) / groups]};
  };
  const auto place = [&](std::size_t r, std::size_t g) {
    Round& round = kept[r % 3];
    const End* const ends = round.ends.data();
    std::uint32_t* const places = round.places.data();
    for (std::size_t slice = 0; slice < slices; ++slice) {
      const auto [begin, end] = group_ends(round, g, slice);
      for (std::uint32_t i = begin; i < end; ++i) {
        const End e = ends[i];
        places[e.line_side] = e.line_side & 1 ? cursors[e.node].rev++ : cursors[e.node].fwd++;
      }
    }
  };
  const auto write = [&](std::size_t r, std::size_t g) {
    const Round& round = kept[r % 3];
    const End* const ends = round.ends.data();
    const std::uint32_t* const places = round.places.data();
    const Triple* const at = lines.data() + round_begin(r);
    for (std::size_t slice = 0; slice < slices; ++slice) {
      const auto [begin, end] = group_ends(round, g, slice);
      for (std::uint32_t i = begin; i < end; ++i) {
        if (i + ahead < end) {
          prefetch(&at[ends[i + ahead].line_side >> 1]);
          prefetch(&places[ends[i + ahead].line_side ^ 1]);
        }
        const End e = ends[i];
        const Triple& t = at[e.line_side >> 1];
        const std::uint32_t own = places[e.line_side], other = places[e.line_side ^ 1];
        if (e.line_side & 1) edges[own] = {t.head, t.relation, other};
        else edges[own] = {t.tail, t.relation, t.head == t.tail ? own : other};
      }
    }
  };

  // Step s: scatter round s, place round s - 1, write round s - 2, where
  // those rounds exist; the stop is asked on the calling thread between
  // steps.
  fault_in(workers, edges, entries * sizeof(Edge));  // the entries land at random
  for (std::size_t step = 0; step < rounds + 2; ++step) {
    if (stop()) return Error{.kind = ErrorKind::interrupted};
    const bool scatters = step < rounds, places = step >= 1 && step - 1 < rounds, writes = step >= 2;
    const std::size_t tasks = (scatters ? slices : 0) + (places ? groups : 0) + (writes ? groups : 0);
    std::atomic<std::size_t> taken = 0;
    workers.run_on_each([&](std::size_t thread) {
      for (std::size_t task; (task = taken++) < tasks;) {
        if (scatters) {
          if (task < slices) {
            scatter(step, task, thread);
            continue;
          }
          task -= slices;
        }
        if (writes) {
          if (task < groups) {
            write(step - 2, task);
            continue;
          }
          task -= groups;
        }
        place(step - 1, task);
      }
    });
  }
  return {};
}

}  // namespace lorvane
