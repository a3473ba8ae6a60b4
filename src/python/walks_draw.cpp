// Graph.walks(): one walk from each given start, walk i drawn from the
// stream keyed by derive_seed(seed, i), as id arrays; and what the draws of
// both methods share: options, start lists, id sinks, str lists.
#include "python/walks_draw.hpp"  // first: Python.h goes before the standard headers

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/strings.hpp"
#include "walk.hpp"
#include "workers.hpp"

namespace lorvane::walks {
namespace {

// How many tokens ahead a str batch asks the cache for a token's str.
constexpr std::size_t prefetch_distance = 16;

// Walks are drawn in pieces of this many between two checks for signals.
constexpr std::size_t walks_per_check = 4096;

// Walks first .. first + count - 1 of `starts` into `rows`.
template <Form W>
void draw_given(const KG& kg, const WalkOptions& options, std::span<const std::uint32_t> starts,
                std::uint64_t seed, std::size_t first, std::size_t count, TokenRows& rows) {
  // The sink is given the entity count because relation token ids are numbered after the entities,
  // so it needs that count to number them.
  IdSink<W> sink{kg.node_count(), rows};
  // With a fixed length set, options.mean is not passed on and the Poisson is built with 2.0
  // instead. Otherwise the walk's length is drawn from the given mean.
  const PathLaw law{.poisson = Poisson{options.length ? 2.0 : options.mean},
                    .max_len = options.max_len,
                    .fixed = options.length,
                    .walk = options.law};
  // i indexes the whole start list, not the piece, so walk i's stream depends only on seed and i.
  // That is why the walks are the same for any thread count or piece split.
  for (std::size_t i = first; i < first + count; ++i) {
    // Each walk gets a fresh generator. Walk 5000, for example, reads the stream keyed by
    // derive_seed(seed, 5000) whichever thread draws it.
    ChaCha20 rng{ChaCha20::seed_from(derive_seed(seed, i))};
    const std::uint32_t start = starts[i];
    // The start chooser ignores the generator and returns the given start, so choosing a start
    // takes no draws from the walk's stream.
    draw_path(
        kg, law, rng, [start](ChaCha20&) { return start; }, sink);
  }
}

// Turns the runtime form into the template argument, so the sink's if-constexpr branches are fixed
// for the whole loop.
void draw_given(const KG& kg, const WalkOptions& options, std::span<const std::uint32_t> starts,
                std::uint64_t seed, std::size_t first, std::size_t count, TokenRows& rows) {
  switch (options.form) {
    case Form::path: return draw_given<Form::path>(kg, options, starts, seed, first, count, rows);
    case Form::full: return draw_given<Form::full>(kg, options, starts, seed, first, count, rows);
    case Form::entities: return draw_given<Form::entities>(kg, options, starts, seed, first, count, rows);
  }
}

// Reads the integers of a buffer whose items are C integers of any width.
template <class T>
bool read_ints(const Py_buffer& view, std::vector<std::uint64_t>& out) {
  // The caller picks T from the buffer's format character, so the raw bytes are read as that C
  // type.
  const auto* items = static_cast<const T*>(view.buf);
  // n is the byte length over the item size: a 24-byte buffer of 'q' items gives 3 starts.
  const Py_ssize_t n = view.len / view.itemsize;
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Only signed types are checked for negatives; for unsigned T this test is compiled out.
    if constexpr (std::is_signed_v<T>)
      if (items[i] < 0) {
        PyErr_Format(PyExc_ValueError, "start %zd is negative", i);
        return false;
      }
    // Values are only widened here; the range check against the entity count happens later, in
    // parse_starts.
    out[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(items[i]);
  }
  return true;
}

// The integers of a one-dimensional contiguous buffer of C integers; -1 if
// `value` has no such buffer (no exception set), 0 on failure.
int buffer_ints(PyObject* value, std::vector<std::uint64_t>& out) {
  // A result of -1 tells the caller to fall back to treating the value as a sequence.
  if (!PyObject_CheckBuffer(value)) return -1;
  Py_buffer view;
  // If the exporter refuses a C-contiguous view with a format, its error is cleared and the value
  // goes the sequence way instead.
  if (PyObject_GetBuffer(value, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    PyErr_Clear();
    return -1;
  }
  // Under the buffer protocol, a null format means unsigned bytes.
  std::string_view format = view.format ? view.format : "B";
  // Only the '@', '=' and '<' prefixes are stripped. Any other prefix leaves two characters, which
  // fail the test below and keep the result at -1.
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
  // Formats that are not integers, such as 'd', and buffers with more than one dimension stay at
  // -1 and are read as sequences.
  int result = -1;
  if (view.ndim <= 1 && format.size() == 1) {
    switch (format[0]) {
      // The bool from read_ints becomes 1 or 0: 0 means an exception is set, 1 means success.
      case 'b': result = read_ints<signed char>(view, out); break;
      case 'B': result = read_ints<unsigned char>(view, out); break;
      case 'h': result = read_ints<short>(view, out); break;
      case 'H': result = read_ints<unsigned short>(view, out); break;
      case 'i': result = read_ints<int>(view, out); break;
      case 'I': result = read_ints<unsigned>(view, out); break;
      case 'l': result = read_ints<long>(view, out); break;
      case 'L': result = read_ints<unsigned long>(view, out); break;
      case 'q': result = read_ints<long long>(view, out); break;
      case 'Q': result = read_ints<unsigned long long>(view, out); break;
      case 'n': result = read_ints<Py_ssize_t>(view, out); break;
      case 'N': result = read_ints<std::size_t>(view, out); break;
      default: break;
    }
  }
  // The values are already copied into `out`, so the view is released on every path before
  // returning.
  PyBuffer_Release(&view);
  return result;
}

}  // namespace

bool parse_form(PyObject* value, Form& form) {
  // A null value means the argument was not given, and the form keeps its default.
  if (!value) return true;
  // The position of each name is cast to Form, so this order must match the enumerators' values.
  static constexpr std::string_view names[] = {"path", "full", "entities"};
  if (PyUnicode_Check(value)) {
    // Returns null with an exception set if the str cannot be encoded as UTF-8.
    const char* text = PyUnicode_AsUTF8(value);
    if (!text) return false;
    for (std::size_t i = 0; i < std::size(names); ++i)
      if (names[i] == text) {
        form = static_cast<Form>(i);
        return true;
      }
  }
  // A non-str value and an unknown name give the same ValueError, which quotes the value's repr.
  PyErr_Format(PyExc_ValueError, "form must be 'path', 'full' or 'entities', not %R", value);
  return false;
}

bool parse_walk_options(PyObject* mean, PyObject* max_len, PyObject* form, WalkOptions& options) {
  if (mean) {
    // PyFloat_AsDouble also accepts ints. A result of -1.0 is ambiguous, so PyErr_Occurred tells a
    // real -1.0 from a failure.
    options.mean = PyFloat_AsDouble(mean);
    if (options.mean == -1.0 && PyErr_Occurred()) return false;
  }
  if (max_len && !to_uint64(max_len, options.max_len)) return false;
  if (!parse_form(form, options.form)) return false;
  // The check runs after parsing, so it covers the default mean as well as a given one.
  if (!Poisson::valid_mean(options.mean)) {
    set_error(Error{.kind = ErrorKind::invalid_mean, .value = options.mean}, "");
    return false;
  }
  return true;
}

bool parse_threads(PyObject* value, unsigned& threads) {
  if (!value) return true;
  std::uint64_t n;
  if (!to_uint64(value, n)) return false;
  // Out-of-range values are rejected here, not clamped as the loading threads are: for example, 0
  // or 2000 raises ValueError.
  if (n == 0 || n > 1024) {
    PyErr_SetString(PyExc_ValueError, "threads must be 1 to 1024");
    return false;
  }
  threads = static_cast<unsigned>(n);
  return true;
}

bool parse_starts(GraphState& graph, PyObject* value, std::vector<std::uint32_t>& ids) {
  std::vector<std::uint64_t> numbers;
  const int from_buffer = buffer_ints(value, numbers);
  // A result of 0 means buffer_ints already set an exception, for example for a negative start.
  if (from_buffer == 0) return false;
  if (from_buffer < 0) {
    // A str is a sequence of characters, which would otherwise be looked up one by one as labels.
    if (PyUnicode_Check(value) || PyBytes_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "starts must be a sequence of entity ids or labels, not a str");
      return false;
    }
    // The message given here becomes the TypeError if the value is not iterable.
    Ref items{PySequence_Fast(value, "starts must be a sequence of entity ids or labels")};
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    numbers.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      if (!PyUnicode_Check(item)) {
        // Items that are not str are read as integer ids.
        if (!to_uint64(item, numbers[static_cast<std::size_t>(i)])) return false;
        continue;
      }
      // The label-to-id dict is built only when the first label appears, so lists made only of ids
      // never build it.
      if (!graph_entity_id_map(graph)) return false;
      // The result is a borrowed reference. Null without an exception means the label is missing,
      // and only then is the KeyError set.
      PyObject* id = PyDict_GetItemWithError(graph.entity_ids.get(), item);
      if (!id) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "unknown entity %R (start %zd)", item, i);
        return false;
      }
      // Every value in the dict is a Python int below the entity count.
      numbers[static_cast<std::size_t>(i)] = PyLong_AsUnsignedLongLong(id);
    }
  }
  // An empty input gives empty ids, with no error.
  ids.resize(numbers.size());
  const std::uint32_t entities = graph.kg.node_count();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Ids from integers and ids from labels are both checked here. In a graph of 10 entities,
    // start 10 raises IndexError.
    if (numbers[i] >= entities) {
      PyErr_Format(PyExc_IndexError, "start %zu: entity id %llu is out of range (the graph has %u entities)",
                   i, static_cast<unsigned long long>(numbers[i]), entities);
      return false;
    }
    ids[i] = static_cast<std::uint32_t>(numbers[i]);
  }
  return true;
}

namespace {

// A list of lists of str, one per row: `token_str(i)` gives the new
// reference of the token at index i of the rows' tokens, or null.
template <class TokenStr>
PyObject* rows_to_lists_of(const TokenRows& rows, TokenStr token_str) {
  // The outer list is owned by the Ref, so an early return frees it along with every row already
  // set in it.
  Ref list{PyList_New(static_cast<Py_ssize_t>(rows.size()))};
  if (!list) return nullptr;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // A row's tokens lie between two neighbouring offsets: offsets {0, 3, 5} give rows of 3 and 2
    // tokens.
    const std::int64_t begin = rows.offsets[row], end = rows.offsets[row + 1];
    PyObject* path = PyList_New(static_cast<Py_ssize_t>(end - begin));
    if (!path) return nullptr;
    // The row is handed to the outer list before it is filled, so a failure partway through leaks
    // nothing.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), path);
    for (std::int64_t i = begin; i < end; ++i) {
      PyObject* str = token_str(static_cast<std::size_t>(i));
      if (!str) return nullptr;
      PyList_SET_ITEM(path, static_cast<Py_ssize_t>(i - begin), str);
    }
  }
  return list.release();
}

}  // namespace

PyObject* rows_to_lists(GraphState& graph, const TokenRows& rows) {
  if (graph.mapped && !graph.tokens) {
    // A mapped graph with no token cache: each str made anew, so that no
    // process holds its own copy of the labels the mapped file shares.
    const KG& kg = graph.kg;
    return rows_to_lists_of(rows, [&](std::size_t i) {
      const std::uint32_t token = rows.tokens[i];
      // Ids below the entity count are entities. A relation token E + 2r or E + 2r + 1 has label
      // r: with E = 100, token 105 is relation 2, and token_text gives its direction suffix.
      return token < kg.node_count() ? new_label_str(kg.node_labels(), token, {})
                                     : new_label_str(kg.edge_labels(), (token - kg.node_count()) / 2,
                                                     corpus::token_text(kg, token).suffix);
    });
  }
  // The token tuple is built once and then cached in graph.tokens.
  PyObject* tokens = graph_tokens(graph);
  if (!tokens) return nullptr;
  // This points into the items of a tuple that the graph keeps alive for the whole call.
  PyObject* const* strs = &PyTuple_GET_ITEM(tokens, 0);
  return rows_to_lists_of(rows, [&](std::size_t i) {
    // The str a few tokens ahead is fetched while this one's count goes up:
    // the strs of a large graph are mostly out of the cache.
    if (i + prefetch_distance < rows.tokens.size()) prefetch(strs[rows.tokens[i + prefetch_distance]]);
    // Each str handed out is the graph's own object with one more reference, not a copy.
    return Py_NewRef(strs[rows.tokens[i]]);
  });
}

PyObject* rows_to_arrays(PyTypeObject* array_type, TokenRows&& rows) {
  // If either array fails, the Refs release whatever was already made.
  Ref tokens{new_id_array(array_type, std::move(rows.tokens))};
  if (!tokens) return nullptr;
  Ref offsets{new_id_array(array_type, std::move(rows.offsets))};
  if (!offsets) return nullptr;
  // PyTuple_Pack takes its own references; the Refs then drop theirs.
  return PyTuple_Pack(2, tokens.get(), offsets.get());
}

TokenRows join_rows(std::vector<TokenRows>&& parts) {
  TokenRows rows;
  std::size_t tokens = 0, paths = 0;
  // The totals are summed first so each vector is reserved only once.
  for (const TokenRows& part : parts) tokens += part.tokens.size(), paths += part.size();
  rows.tokens.reserve(tokens);
  rows.offsets.reserve(paths + 1);
  for (TokenRows& part : parts) {
    const auto shift = static_cast<std::int64_t>(rows.tokens.size());
    rows.tokens.insert(rows.tokens.end(), part.tokens.begin(), part.tokens.end());
    // Each part's first offset is skipped and the rest are shifted by the tokens already joined.
    // After a 5-token part, a part's offsets {0, 4} become 9.
    for (std::size_t r = 1; r < part.offsets.size(); ++r) rows.offsets.push_back(part.offsets[r] + shift);
    // Each part is freed as soon as it is copied, which keeps peak memory down.
    part = TokenRows{};
  }
  return rows;
}

const char graph_walks_doc[] =
    "walks($self, starts, seed, *, mean=2.0, max=10, form='path', threads=1, ids=True,\n"
    "      length=None, steps='leave-one-out', direction='both', dead_ends='back', p=1.0, q=1.0,\n"
    "      parallel_edges='each')\n--\n\n"
    "One walk from each of `starts` (entity ids as any integer buffer or sequence, or\n"
    "labels; any length, repeats allowed). Walk i draws its length, then its steps, from\n"
    "the ChaCha20 stream of a sampler seeded with derive_seed(seed, i), so any batch\n"
    "is reproducible on its own and walk i does not depend on the other starts.\n\n"
    "Returns (tokens, offsets), two IdArrays: walk i is tokens[offsets[i]:offsets[i+1]]\n"
    "(ids as Graph.tokens numbers them); with ids=False, a list of lists of str.\n"
    "mean, max, form, and the walk law (length, steps, direction, dead_ends, p, q,\n"
    "parallel_edges): as in\n"
    "Graph.corpus(). threads: threads that draw (default 1: no\n"
    "thread is started unless asked); the walks are the same for any number. The\n"
    "interpreter's lock is released while drawing.";

PyObject* graph_walks(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  // The function is noexcept, so any C++ exception, such as bad_alloc, becomes a Python exception
  // here.
  try {
    static const char* keywords[] = {"starts", "seed",           "mean",  "max",       "form",      "threads",
                                     "ids",    "length",         "steps", "direction", "dead_ends", "p",
                                     "q",      "parallel_edges", nullptr};
    PyObject *starts_arg, *seed_arg, *mean = nullptr, *max_len = nullptr, *form = nullptr,
                                     *threads_arg = nullptr;
    LawArguments law;
    int ids = 1;
    // starts and seed are positional; everything after '$' is keyword-only, and ids is read as a
    // truth value ('p').
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOpOOOOOOO:walks", const_cast<char**>(keywords),
                                     &starts_arg, &seed_arg, &mean, &max_len, &form, &threads_arg, &ids,
                                     &law.length, &law.steps, &law.direction, &law.dead_ends, &law.p, &law.q,
                                     &law.parallel_edges))
      return nullptr;
    GraphState& graph = graph_state(self);
    WalkOptions options;
    std::uint64_t seed;
    unsigned threads = 1;
    std::vector<std::uint32_t> starts;
    if (!to_uint64(seed_arg, seed) || !parse_walk_options(mean, max_len, form, options) ||
        !parse_law_options(law, mean || max_len, options) || !parse_threads(threads_arg, threads) ||
        !parse_starts(graph, starts_arg, starts))
      return nullptr;
    // The pieces, drawn in any order by any thread, joined in order.
    const std::size_t pieces = (starts.size() + walks_per_check - 1) / walks_per_check;
    // There is one part per piece, and piece p writes only parts[p], so threads share no rows. For
    // example, 10000 starts make pieces of 4096, 4096 and 1808 walks.
    std::vector<TokenRows> parts(pieces);
    bool stopped = false;
    {
      // Nothing inside this block touches Python objects, which lets the interpreter's lock be
      // released while drawing.
      Unlocked unlocked;
      const StopCheck stop = unlocked.stop_check();
      // The weights pointer is set on this call's copy of the options each time, from the graph's
      // state.
      if (graph.weights) options.law.weights = &*graph.weights;
      LawIndexes indexes;  // for p and q and merged edges, built once per call
      prepare_law(graph.kg, options.law, indexes, threads);
      // The last piece is shorter: its size is the rest of the starts after `first`.
      const auto piece = [&](std::size_t p) {
        const std::size_t first = p * walks_per_check;
        draw_given(graph.kg, options, starts, seed, first, std::min(walks_per_check, starts.size() - first),
                   parts[p]);
      };
      if (threads <= 1 || pieces <= 1) {
        // With one thread, the stop check runs before every piece.
        for (std::size_t p = 0; p < pieces && !(stopped = stop()); ++p) piece(p);
      } else {
        // Never more workers than pieces.
        Workers workers{static_cast<unsigned>(std::min<std::size_t>(threads, pieces))};
        for (std::size_t done = 0; done < pieces && !(stopped = stop());) {
          // Pieces run in rounds of up to four per worker, with the stop check between rounds, so
          // a stop waits for at most one round.
          const std::size_t round = std::min<std::size_t>(pieces - done, 4 * workers.threads());
          // done is captured by value, so each round's lambda keeps its own base index.
          workers.run(round, [&, done](std::size_t p) { piece(done + p); });
          done += round;
        }
      }
    }
    // A stop discards every piece already drawn.
    if (stopped) return nullptr;
    // The join runs after the lock is held again.
    TokenRows rows = join_rows(std::move(parts));
    if (!ids) return rows_to_lists(graph, rows);
    return rows_to_arrays(type_state(Py_TYPE(self)).id_array_type, std::move(rows));
  } catch (...) {
    return set_error_from_exception();
  }
}

}  // namespace lorvane::walks
