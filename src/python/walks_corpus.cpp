// Graph.corpus(): the corpus of `lorvane sample`, iterated in batches, drawn
// by the engine (corpus::PathRanges) in whole blocks a round at a time; a
// batch that ends inside a block leaves the rest of it for the next batch,
// so any batch size and thread count give the tool's paths.
#include "python/walks_corpus.hpp"
#include "python/walks_draw.hpp"  // first: Python.h goes before the standard headers

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corpus/corpus.hpp"
#include "error.hpp"
#include "python/errors.hpp"
#include "walk.hpp"

namespace lorvane::walks {
namespace {

struct CorpusState {
  Ref graph{nullptr};  // keeps the graph alive
  corpus::CorpusOptions options;
  std::vector<std::uint32_t> list;  // the listed starts, or every entity for per_entity
  std::unique_ptr<corpus::PathRanges> ranges;
  std::uint64_t count = 0;  // paths in the corpus
  unsigned threads = 1;
  bool ids = false;
  std::uint64_t batch_size = 0;
  // Paths drawn: up to `drawn`; handed out: up to `given`. Rows drawn but
  // not yet handed out wait in `pending` from row `pending_at` on.
  std::uint64_t drawn = 0, given = 0;
  TokenRows pending;
  std::size_t pending_at = 0;
  bool busy = false;  // a thread draws the next batch, without the lock

  GraphState& graph_state() const noexcept { return walks::graph_state(graph.get()); }
};

struct CorpusObject {
  PyObject_HEAD
  bool built;
  alignas(CorpusState) unsigned char storage[sizeof(CorpusState)];

  CorpusState& state() noexcept { return *std::launder(reinterpret_cast<CorpusState*>(storage)); }
};

CorpusState& corpus_state(PyObject* self) noexcept { return reinterpret_cast<CorpusObject*>(self)->state(); }

// Draws at least `wanted` more paths (fewer at the corpus's end) into
// `pending`, whole blocks a round at a time (a round: enough for what is
// wanted, at least four blocks per thread, at most 64 or four per thread);
// `stop` is asked between rounds, on this thread. False if it was stopped.
bool draw_more(CorpusState& corpus, std::uint64_t wanted, const StopCheck& stop) {
  while (wanted > 0 && corpus.drawn < corpus.count) {
    if (stop()) return false;
    // At most 64 blocks (or 4 a thread) between two checks, so a large batch still stops on Ctrl-C.
    const std::uint64_t least = std::max<std::uint64_t>(64, 4 * std::uint64_t{corpus.threads});
    const std::uint64_t blocks = std::clamp<std::uint64_t>((wanted + block_paths - 1) / block_paths,
                                                           4 * std::uint64_t{corpus.threads}, least);
    const std::uint64_t n = std::min(blocks * block_paths, corpus.count - corpus.drawn);
    if (!corpus.ranges->draw(corpus.drawn, n, corpus.pending, corpus.threads)) return false;
    corpus.drawn += n;
    wanted -= std::min(wanted, n);
  }
  return true;
}

// Takes the next `n` pending rows out as their own rows.
TokenRows take_rows(CorpusState& corpus, std::uint64_t n) {
  TokenRows& pending = corpus.pending;
  const std::size_t at = corpus.pending_at;
  if (at == 0 && n == pending.size()) {  // the usual batch: the rows drawn for it, not copied
    TokenRows rows = std::move(pending);
    pending = TokenRows{};
    return rows;
  }
  const std::int64_t begin = pending.offsets[at], end = pending.offsets[at + n];
  TokenRows rows;
  rows.tokens.assign(pending.tokens.begin() + begin, pending.tokens.begin() + end);
  rows.offsets.reserve(n + 1);
  for (std::size_t i = at + 1; i <= at + n; ++i) rows.offsets.push_back(pending.offsets[i] - begin);
  corpus.pending_at += n;
  if (corpus.pending_at == pending.size()) {
    pending.clear();
    corpus.pending_at = 0;
  } else if (corpus.pending_at * 2 > pending.size()) {
    // Drops what was handed out once it is most of the buffer.
    TokenRows rest;
    rest.tokens.assign(pending.tokens.begin() + end, pending.tokens.end());
    for (std::size_t i = corpus.pending_at + 1; i < pending.offsets.size(); ++i)
      rest.offsets.push_back(pending.offsets[i] - end);
    pending = std::move(rest);
    corpus.pending_at = 0;
  }
  return rows;
}

PyObject* corpus_next(PyObject* self) noexcept {
  try {
    CorpusState& corpus = corpus_state(self);
    if (corpus.busy) {
      PyErr_SetString(PyExc_ValueError, "Corpus already executing: another thread draws its next batch");
      return nullptr;
    }
    if (corpus.given == corpus.count) return nullptr;  // StopIteration
    const std::uint64_t n = std::min(corpus.batch_size, corpus.count - corpus.given);
    const std::uint64_t have = corpus.drawn - corpus.given;
    bool stopped = false;
    if (have < n) {
      corpus.busy = true;
      try {
        Unlocked unlocked;
        stopped = !draw_more(corpus, n - have, unlocked.stop_check());
      } catch (...) {
        corpus.busy = false;
        throw;
      }
      corpus.busy = false;
    }
    if (stopped) return nullptr;
    TokenRows rows = take_rows(corpus, n);
    corpus.given += n;
    if (!corpus.ids) return rows_to_lists(corpus.graph_state(), rows);
    return rows_to_arrays(type_state(Py_TYPE(self)).id_array_type, std::move(rows));
  } catch (...) {
    return set_error_from_exception();
  }
}

Py_ssize_t corpus_len(PyObject* self) noexcept {
  const CorpusState& corpus = corpus_state(self);
  const std::uint64_t left = corpus.count - corpus.given;
  return static_cast<Py_ssize_t>((left + corpus.batch_size - 1) / corpus.batch_size);
}

PyObject* corpus_num_paths(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(corpus_state(self).count);
}

void corpus_dealloc(PyObject* self) noexcept {
  auto* obj = reinterpret_cast<CorpusObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (obj->built) std::destroy_at(&obj->state());
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef corpus_getset[] = {
    {"num_paths", corpus_num_paths, nullptr, "The number of paths in the whole corpus.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot corpus_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("An iterator over the batches of a corpus, made by Graph.corpus(); len() gives\n"
                       "the batches left. Each batch is a list of lists of str, or with ids=True a\n"
                       "(tokens, offsets) pair of IdArrays.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(corpus_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(corpus_next)},
    {Py_sq_length, reinterpret_cast<void*>(corpus_len)},
    {Py_tp_getset, corpus_getset},
    {0, nullptr},
};

// Fills the corpus from the arguments; false with an exception set.
bool set_up(CorpusState& corpus, GraphState& graph, const CorpusArgs& args, PyObject* batch_size, int ids) {
  corpus.ids = ids != 0;
  // Lists of str: smaller batches, as the collector traverses every list a
  // batch holds while it lives. Ids: larger ones, fewer rounds of threads.
  corpus.batch_size = corpus.ids ? 65536 : 8192;
  if (!parse_corpus_args(graph, args, corpus.options, corpus.list, corpus.threads, corpus.count) ||
      (batch_size && batch_size != Py_None && !to_uint64(batch_size, corpus.batch_size)))
    return false;
  if (corpus.batch_size == 0) {
    PyErr_SetString(PyExc_ValueError, "batch_size must be at least 1");
    return false;
  }
  if (!corpus::PathRanges::ids_fit(graph.kg)) {
    PyErr_SetString(PyExc_OverflowError, "the graph has more tokens than 32-bit ids can number");
    return false;
  }
  corpus.ranges = std::make_unique<corpus::PathRanges>(graph.kg, corpus.options);
  return true;
}

}  // namespace

bool parse_corpus_args(GraphState& graph, const CorpusArgs& args, corpus::CorpusOptions& options,
                       std::vector<std::uint32_t>& list, unsigned& threads, std::uint64_t& count) {
  WalkOptions walk;
  options.single_stream = args.single_stream != 0;
  if (!parse_walk_options(args.mean, args.max_len, args.form, walk) ||
      !parse_law_options(args.law, args.mean || args.max_len, walk) ||
      !parse_threads(args.threads, threads) || (args.seed && !to_uint64(args.seed, options.seed)))
    return false;
  options.mean = walk.mean, options.max_len = walk.max_len, options.form = walk.form;
  options.length = walk.length, options.law = walk.law;
  if (graph.weights) options.law.weights = &*graph.weights;
  if (options.single_stream && threads > 1) {
    PyErr_SetString(PyExc_ValueError, "single_stream draws on one thread: threads must be 1");
    return false;
  }
  const bool has_count = args.count && args.count != Py_None;
  const bool has_each = args.per_entity && args.per_entity != Py_None;
  if (has_count == has_each) {
    PyErr_SetString(PyExc_TypeError, "give either count or per_entity");
    return false;
  }
  const bool listed = args.starts && args.starts != Py_None;
  if (listed && !parse_starts(graph, args.starts, list)) return false;
  const std::uint32_t entities = graph.kg.node_count();
  if (has_count) {
    if (!to_uint64(args.count, options.count)) return false;
    options.starts = listed ? corpus::StartMode::listed : corpus::StartMode::anywhere;
    if (listed && options.count > 0 && list.empty()) {
      PyErr_SetString(PyExc_ValueError, "starts: no entity listed, no path can be drawn");
      return false;
    }
  } else {
    if (!to_uint64(args.per_entity, options.walks_per_entity)) return false;
    if (!listed) {
      list.resize(entities);
      for (std::uint32_t id = 0; id < entities; ++id) list[id] = id;
    }
    options.starts = corpus::StartMode::each;
  }
  options.start_list = list;
  const std::optional<std::uint64_t> paths = corpus::corpus_paths(options);
  if (!paths) {
    PyErr_Format(PyExc_ValueError, "per_entity %llu times %zu entities is more than 2**64 - 1 walks",
                 static_cast<unsigned long long>(options.walks_per_entity), list.size());
    return false;
  }
  count = *paths;
  if (count > 0 && entities == 0) {
    set_error(Error{.kind = ErrorKind::empty_graph}, graph.source_name());
    return false;
  }
  return true;
}

PyType_Spec corpus_spec = {"lorvane_walks.Corpus", sizeof(CorpusObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           corpus_slots};

const char graph_corpus_doc[] =
    "corpus($self, /, count=None, *, per_entity=None, starts=None, seed=0, mean=2.0, max=10,\n"
    "       form='path', single_stream=False, threads=1, batch_size=None, ids=False,\n"
    "       length=None, steps='leave-one-out', direction='both', dead_ends='back', p=1.0, q=1.0,\n"
    "       parallel_edges='each')\n--\n\n"
    "The corpus that `lorvane sample` writes for the same arguments, path for path, as an\n"
    "iterator of batches of batch_size paths (the last may be shorter; by default 8192\n"
    "for lists of str, 65536 for ids).\n\n"
    "count: paths in all, or per_entity: N walks from every entity (or every listed one),\n"
    "in seeded rounds. starts: entity ids or labels to start from (the tool's --starts).\n"
    "seed, mean, max: the tool's --seed, --mean, --max. form: 'path' (start, relations,\n"
    "end), 'full' (every entity) or 'entities'. single_stream: all paths from the seed's\n"
    "one stream (lorvane.PathSampler's), else blocks of 1024 paths, block b from the stream\n"
    "of derive_seed(seed, b). length, steps, direction, dead_ends, p, q, parallel_edges: the\n"
    "walk law, the tool's --length, --steps, --direction, --dead-ends, --p, --q,\n"
    "--parallel-edges (docs/cli.md, Walk laws).\n"
    "threads: threads that draw (default 1: no thread is started\n"
    "unless asked); the paths are the same for any number and any batch_size.\n\n"
    "A batch is a list of lists of str (the graph's shared token strs), or with ids=True a\n"
    "(tokens, offsets) pair of IdArrays. The interpreter's lock is released while drawing.";

PyObject* graph_corpus(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  try {
    static const char* keywords[] = {"count", "per_entity", "starts",         "seed",      "mean",
                                     "max",   "form",       "single_stream",  "threads",   "batch_size",
                                     "ids",   "length",     "steps",          "direction", "dead_ends",
                                     "p",     "q",          "parallel_edges", nullptr};
    LawArguments law;
    PyObject *count = nullptr, *per_entity = nullptr, *starts = nullptr, *seed = nullptr, *mean = nullptr,
             *max_len = nullptr, *form = nullptr, *threads = nullptr, *batch_size = nullptr;
    int single_stream = 0, ids = 0;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "|O$OOOOOOpOOpOOOOOOO:corpus", const_cast<char**>(keywords), &count, &per_entity,
            &starts, &seed, &mean, &max_len, &form, &single_stream, &threads, &batch_size, &ids, &law.length,
            &law.steps, &law.direction, &law.dead_ends, &law.p, &law.q, &law.parallel_edges))
      return nullptr;
    PyTypeObject* type = type_state(Py_TYPE(self)).corpus_type;
    Ref corpus{type->tp_alloc(type, 0)};
    if (!corpus) return nullptr;
    auto* obj = reinterpret_cast<CorpusObject*>(corpus.get());
    ::new (obj->storage) CorpusState{};
    obj->built = true;
    CorpusState& state = obj->state();
    state.graph = Ref{Py_NewRef(self)};
    const CorpusArgs corpus_args{count,   per_entity, starts,  seed,          mean,
                                 max_len, form,       threads, single_stream, law};
    if (!set_up(state, graph_state(self), corpus_args, batch_size, ids)) return nullptr;
    return corpus.release();
  } catch (...) {
    return set_error_from_exception();
  }
}

}  // namespace lorvane::walks
