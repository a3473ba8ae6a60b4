// Graph.write_corpus(): the corpus of `lorvane sample` written to a file in
// any of the tool's formats, through the tool's own output code (src/io):
// a regular file written beside its name and renamed over it at the end,
// .gz members, the vocabulary, the manifest written last.
#include "python/walks_corpus.hpp"  // first: Python.h goes before the standard headers

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corpus/render.hpp"
#include "corpus/tokens.hpp"
#include "io/files.hpp"
#include "io/manifest.hpp"
#include "io/output.hpp"
#include "io/sha256.hpp"
#include "python/errors.hpp"

namespace lorvane::walks {
namespace {

using Clock = std::chrono::steady_clock;

// The stop check of a write, asked by the engine on any of its threads: on
// the calling thread (the one that released the lock) it takes the lock
// back now and then and runs the signal handlers (Ctrl-C raises there);
// once one raised, every thread stops.
struct WriteStop {
  // This is the thread state that Unlocked handed over; check_now re-enters the interpreter with
  // it to run signal handlers.
  PyThreadState* state;
  // The struct is constructed on the thread that released the lock, and only that thread may take
  // it back.
  std::thread::id owner = std::this_thread::get_id();
  // The flag is atomic because the owner sets it while every engine thread reads it.
  std::atomic<bool> stopped{false};
  // The counter is plain because only the owner thread touches it.
  unsigned calls = 0;  // on the calling thread
  Clock::time_point last = Clock::now();

  // Other threads see only the flag. The owner also resets `last`, so the interval in sometimes()
  // counts from the latest real check.
  bool check_now() {
    if (stopped.load(std::memory_order_relaxed)) return true;
    if (std::this_thread::get_id() != owner) return false;
    last = Clock::now();
    // A true result means a handler raised and left its exception set. The flag then stops every
    // thread.
    if (!signal_raised_unlocked(state)) return false;
    stopped = true;
    return true;
  }
  // The engine asks once per path or block: the lock is taken at most every
  // few milliseconds.
  static bool sometimes(void* context) {
    auto& self = *static_cast<WriteStop*>(context);
    if (self.stopped.load(std::memory_order_relaxed)) return true;
    // Only every 16th call on the owner thread reaches the clock. Calls 16, 32, 48 and so on are
    // candidates.
    if (std::this_thread::get_id() != self.owner || ++self.calls % 16 != 0) return false;
    // A candidate call that comes 3 ms after the last check returns false. Call 16 later tries
    // again.
    if (Clock::now() - self.last < std::chrono::milliseconds(5)) return false;
    return self.check_now();
  }
  // A write that a signal interrupted: checked at once.
  static bool now(void* context) { return static_cast<WriteStop*>(context)->check_now(); }
};

// A file argument: its bytes for the file system, its str for messages and
// OSError's filename, as given.
struct FileArg {
  // These are the bytes from to_path, used to open the file and to compare paths.
  std::string path;
  // The object as the caller gave it; it also stands for the file's name in messages.
  Ref name{nullptr};
  // to_path sets `name`, so None or an omitted argument leaves the file not given.
  bool given() const noexcept { return static_cast<bool>(name); }
  // The name to open: '-' is a file of that name here, not standard output.
  std::string open_path() const { return path == "-" ? "./-" : path; }
};

// Both None and absent leave `file` not given, with no error.
bool to_file_arg(PyObject* value, FileArg& file) {
  if (!value || value == Py_None) return true;
  return to_path(value, file.path, file.name);
}

// The matching index in format_names becomes the enum, so that array must follow the order of
// corpus::Format. A null argument keeps the default.
bool parse_format(PyObject* value, corpus::Format& format) {
  if (!value) return true;
  if (PyUnicode_Check(value)) {
    const char* text = PyUnicode_AsUTF8(value);
    if (!text) return false;
    for (std::size_t i = 0; i < std::size(corpus::format_names); ++i)
      if (corpus::format_names[i] == text) {
        format = static_cast<corpus::Format>(i);
        return true;
      }
  }
  // Both a non-str and an unknown str end here.
  PyErr_Format(PyExc_ValueError, "format must be 'tsv', 'jsonl', 'text', 'ids' or 'jsonl-text', not %R",
               value);
  return false;
}

// Where a run failed, once the lock is back.
struct Failure {
  // The value 0 means no error was recorded.
  int error = 0;  // an errno; EPIPE too
  // A null pointer makes the OSError name the graph's file, which is the case when hashing the
  // input failed.
  const FileArg* file = nullptr;
  bool stopped = false;  // a signal handler raised: its exception is set
  bool changed = false;  // the graph's file is not the one loaded
};

// The manifest's options: the call's arguments, by their names.
std::vector<io::OptionValue> manifest_options(const FileArg& out, const corpus::CorpusOptions& options,
                                              unsigned threads, bool listed, const FileArg& vocab,
                                              const FileArg& manifest) {
  // Values are JSON text: numbers in decimal, and files as JSON strings or null.
  const auto number = [](std::uint64_t value) { return std::to_string(value); };
  const auto file = [](const FileArg& arg) { return arg.given() ? corpus::json_string(arg.path) : "null"; };
  // Per-entity runs record per_entity and a null count; other runs record the reverse.
  const bool each = options.starts == corpus::StartMode::each;
  std::string starts = "null";
  // Given starts, for example start_list {3, 7}, become "[3, 7]"; without them starts is null.
  if (listed) {
    starts = "[";
    for (std::size_t i = 0; i < options.start_list.size(); ++i)
      starts.append(i ? ", " : "").append(number(options.start_list[i]));
    starts += "]";
  }
  return {
      {"path", corpus::json_string(out.path)},
      {"count", each ? "null" : number(options.count)},
      {"per_entity", each ? number(options.walks_per_entity) : "null"},
      {"starts", starts},
      {"seed", number(options.seed)},
      {"mean", options.length ? "null" : io::json_double(options.mean)},
      {"max", options.length ? "null" : number(options.max_len)},
      {"form", corpus::json_string(corpus::form_name(options.form))},
      {"single_stream", options.single_stream ? "true" : "false"},
      {"threads", number(threads)},
      {"format", corpus::json_string(corpus::format_name(options.format))},
      {"vocab", file(vocab)},
      {"manifest", file(manifest)},
      {"length", options.length ? number(*options.length) : "null"},
      {"steps", corpus::json_string(step_names[options.law.plain])},
      {"direction", corpus::json_string(direction_names[static_cast<int>(options.law.direction)])},
      {"dead_ends", corpus::json_string(dead_end_names[static_cast<int>(options.law.dead_end)])},
      {"parallel_edges", corpus::json_string(parallel_edges_names[static_cast<int>(options.law.parallel)])},
      {"p", io::json_double(options.law.p)},
      {"q", io::json_double(options.law.q)},
  };
}

}  // namespace

const char graph_write_corpus_doc[] =
    "write_corpus($self, path, count=None, *, per_entity=None, starts=None, seed=0, mean=2.0,\n"
    "             max=10, form='path', single_stream=False, threads=1, format='tsv', vocab=None,\n"
    "             manifest=None, length=None, steps='leave-one-out', direction='both',\n"
    "             dead_ends='back', p=1.0, q=1.0, parallel_edges='each')\n--\n\n"
    "Writes the corpus of Graph.corpus() with the same arguments to `path` (str or\n"
    "os.PathLike) as `lorvane sample ... -o path` writes it, byte for byte: format 'tsv',\n"
    "'jsonl', 'text', 'ids' (vocab: the file of its vocabulary, required) or 'jsonl-text';\n"
    "a name ending in '.gz' is written gzip-compressed (vocab too). manifest: a JSON\n"
    "record of the run, written last. Returns the number of paths written.\n\n"
    "A regular file is written beside its name and renamed over it once all went well: a\n"
    "failure or Ctrl-C (KeyboardInterrupt) leaves every file that was there as it was and\n"
    "no temporary file. Two arguments naming one file (or the graph's file) are refused\n"
    "with ValueError. threads: threads that draw and compress (default 1). The\n"
    "interpreter's lock is released while writing.";

// The arguments are parsed and checked against one another while the lock is held. Files are
// refused early if two names point to one file. The write runs with the lock released and records
// its outcome in a Failure, which becomes a Python exception only after the lock is back. On
// success the number of paths is returned.
PyObject* graph_write_corpus(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  try {
    // Taken first, so the manifest's wall_seconds also covers argument parsing and path checks.
    const Clock::time_point run_start = Clock::now();
    static const char* keywords[] = {
        "path",  "count",         "per_entity", "starts", "seed",  "mean",           "max",
        "form",  "single_stream", "threads",    "format", "vocab", "manifest",       "length",
        "steps", "direction",     "dead_ends",  "p",      "q",     "parallel_edges", nullptr};
    CorpusArgs corpus_args;
    LawArguments& law = corpus_args.law;
    PyObject *path_arg, *format_arg = nullptr, *vocab_arg = nullptr, *manifest_arg = nullptr;
    // Only path is required. count may be positional, and everything after $ is keyword-only. 'p'
    // turns single_stream into an int by its truth value. The other slots stay null when omitted,
    // so their parsers keep their defaults.
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "O|O$OOOOOOpOOOOOOOOOOO:write_corpus", const_cast<char**>(keywords), &path_arg,
            &corpus_args.count, &corpus_args.per_entity, &corpus_args.starts, &corpus_args.seed,
            &corpus_args.mean, &corpus_args.max_len, &corpus_args.form, &corpus_args.single_stream,
            &corpus_args.threads, &format_arg, &vocab_arg, &manifest_arg, &law.length, &law.steps,
            &law.direction, &law.dead_ends, &law.p, &law.q, &law.parallel_edges))
      return nullptr;
    GraphState& graph = graph_state(self);
    corpus::CorpusOptions options;
    std::vector<std::uint32_t> list;
    unsigned threads = 1;
    std::uint64_t count = 0;
    FileArg out, vocab, manifest;
    if (!parse_corpus_args(graph, corpus_args, options, list, threads, count) ||
        !parse_format(format_arg, options.format) || !to_path(path_arg, out.path, out.name) ||
        !to_file_arg(vocab_arg, vocab) || !to_file_arg(manifest_arg, manifest))
      return nullptr;
    // This is read from the raw argument so the manifest can tell a given starts list from none.
    const bool listed = corpus_args.starts && corpus_args.starts != Py_None;
    options.threads = threads;
    // Vocab and format='ids' come together or not at all, and either mismatch gets its own
    // message.
    if ((options.format == corpus::Format::ids) != vocab.given()) {
      PyErr_SetString(PyExc_ValueError, vocab.given()
                                            ? "vocab is written with format='ids' only"
                                            : "format='ids' needs vocab, the file of its vocabulary");
      return nullptr;
    }
    // Two names for one file are refused before anything is written.
    {
      static constexpr const char* roles[] = {"the graph's path", "path", "vocab", "manifest"};
      const FileArg* files[] = {nullptr, &out, &vocab, &manifest};
      const std::string paths[] = {graph.name ? graph.path : std::string{}, out.open_path(),
                                   vocab.given() ? vocab.open_path() : std::string{},
                                   manifest.given() ? manifest.open_path() : std::string{}};
      // same_file returns a pair of indices into these parallel arrays, so roles, files and paths
      // must stay in the same order.
      if (const auto same = io::same_file(paths)) {
        const auto [a, b] = *same;
        PyObject* first = files[a] ? files[a]->name.get() : graph.name.get();
        PyObject* second = files[b]->name.get();
        // When the given texts are equal, one name is shown. Different texts, such as 'a' and
        // './a', are both shown.
        if (PyUnicode_Compare(first, second) == 0)
          PyErr_Format(PyExc_ValueError, "%s and %s name the same file %R", roles[a], roles[b], first);
        else
          PyErr_Format(PyExc_ValueError, "%s and %s name the same file (%R and %R)", roles[a], roles[b],
                       first, second);
        return nullptr;
      }
    }

    Failure failure;
    std::string record;
    const std::uint64_t load_size = graph.file_size;
    io::InputFacts input;
    {
      Unlocked unlocked;
      // The context of stop_check is the released thread state, which check_now needs in order to
      // re-enter.
      WriteStop stop{.state = static_cast<PyThreadState*>(unlocked.stop_check().context)};
      // Drawing asks through the throttled check, while file writes ask through the immediate one.
      options.stop = {.stop = WriteStop::sometimes, .context = &stop};
      const io::FileHooks hooks{.stop = {.stop = WriteStop::now, .context = &stop}};
      io::Output out_file{hooks}, vocab_file{hooks}, manifest_file{hooks};
      // Each step's failure names its file; every temporary file goes with it.
      const auto fail = [&](const FileArg& file, int error) {
        failure.file = &file;
        failure.error = error;
        // The flag is copied so that a signal during a write is reported as the interruption
        // rather than as its errno.
        failure.stopped = stop.stopped.load();
        out_file.discard();
        vocab_file.discard();
        manifest_file.discard();
      };
      const bool hashed = manifest.given();
      // The input as the manifest records it: the graph's file as it is now,
      // which must be the size it was when loaded.
      if (hashed && graph.name) {
        // A negative result means the stop check fired, and a positive one is an errno. A recorded
        // load size of 0 skips the size comparison.
        const int error = io::hash_file(graph.path, input.bytes, input.sha256, options.stop);
        if (error < 0) failure.stopped = true;
        else if (error) failure.error = error;
        else if (input.bytes != load_size && load_size) failure.changed = true;
      }
      // Written as a lambda so that each step can stop with `return fail(...)`. Leaving the
      // enclosing block then takes the lock back.
      const auto run = [&] {
        // A failed hash or a changed input stops the run before any output is opened.
        if (failure.stopped || failure.error || failure.changed) return;
        // The output is opened first, so a path that cannot be opened fails before vocab or
        // manifest are touched.
        if (!out_file.open(out.open_path(), hashed)) return fail(out, errno);
        // The manifest is opened before any drawing, so its failure costs no work.
        if (manifest.given() && !manifest_file.open(manifest.open_path())) return fail(manifest, errno);
        if (vocab.given()) {
          if (!vocab_file.open(vocab.open_path(), hashed)) return fail(vocab, errno);
          io::OutputWriter writer{vocab_file, false};
          // When the file recorded no errno, EPIPE is reported.
          if (!corpus::write_vocabulary(graph.kg, writer) || !vocab_file.close())
            return fail(vocab, vocab_file.error() ? vocab_file.error() : EPIPE);
        }
        // One drawing thread compresses too: no thread is started unasked.
        io::OutputWriter writer{out_file, false};
        // The corpus writer's result is not checked here. Trouble shows up in close() or in the
        // stop flag.
        corpus::write_corpus(graph.kg, options, writer);
        const bool closed = out_file.close();
        // The stop flag is tested before close's result, so an interruption is reported over the
        // write error it caused.
        if (stop.stopped.load()) return fail(out, 0);
        if (!closed) return fail(out, out_file.error() ? out_file.error() : EPIPE);
        if (manifest.given()) {
          // Read after the vocab was closed, so the facts cover the whole file, or are the empty
          // defaults when no vocab was asked.
          const io::OutputFacts vocab_facts = vocab_file.facts();
          io::ManifestRecord manifest_record{
              .tool = "lorvane_walks",
              .command = "Graph.write_corpus",
              .input = {},
              .input_fields = {},
              .options = manifest_options(out, options, threads, listed, vocab, manifest),
              .seed = options.seed,
              .stream = io::stream_rule(options.single_stream, options.starts == corpus::StartMode::each,
                                        options.length || !options.law.module_law()),
              .walks = count,
              .triples_walked = graph.kg.edge_count(),
              .output = {out.path, out_file.facts()},
              .vocab = {},
              .wall_seconds = 0};
          // Only a graph loaded from a named file gets an input record, using the bytes and hash
          // from hash_file above.
          if (graph.name) {
            manifest_record.input = io::OutputRecord{graph.path, {true, input.bytes, input.sha256}};
            manifest_record.input_fields.push_back({"skip_lines", std::to_string(graph.skip_lines)});
            if (graph.weights_column)
              manifest_record.input_fields.push_back(
                  {"weights_column", std::to_string(graph.weights_column)});
            // How the file's text was read, as Graph() was asked.
            static constexpr const char* format_names[] = {"tsv", "nt", "nq"};
            if (graph.format)
              manifest_record.input_fields.push_back(
                  {"format", corpus::json_string(format_names[static_cast<int>(*graph.format)])});
            if (graph.keep_literals) manifest_record.input_fields.push_back({"keep_literals", "true"});
            if (graph.graphs_given) {
              std::string list;
              for (const std::string& label : graph.graphs)
                list.append(list.empty() ? "[" : ", ").append(corpus::json_string(label));
              manifest_record.input_fields.push_back({"graphs", list.empty() ? "[]" : list + "]"});
            }
          }
          if (vocab.given()) manifest_record.vocab = io::OutputRecord{vocab.path, vocab_facts};
          // Measured just before serialising, so the time excludes the manifest's own write and
          // the commits.
          manifest_record.wall_seconds = std::chrono::duration<double>(Clock::now() - run_start).count();
          record = io::manifest_json(manifest_record);
          // A manifest that replaces its file is written to its temporary now and renamed last
          // below. Otherwise it is written only after the other outputs are in place.
          if (manifest_file.replaces() && (!manifest_file.write(record) || !manifest_file.close()))
            return fail(manifest, manifest_file.error() ? manifest_file.error() : EPIPE);
        }
        // The outputs go into place, the manifest last.
        if (out_file.replaces() && !out_file.commit()) return fail(out, out_file.error());
        if (vocab_file.replaces() && !vocab_file.commit()) return fail(vocab, vocab_file.error());
        if (manifest_file.replaces() && !manifest_file.commit()) return fail(manifest, manifest_file.error());
        // A manifest that is not renamed is written directly, after every commit.
        if (!record.empty() && !manifest_file.replaces() &&
            (!manifest_file.write(record) || !manifest_file.close()))
          return fail(manifest, manifest_file.error() ? manifest_file.error() : EPIPE);
      };
      run();
    }
    // A stop takes precedence over a changed input, and both take precedence over an errno.
    if (failure.stopped) {
      // A stop seen only by hash_file may have no exception set, so KeyboardInterrupt is raised
      // then.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
    if (failure.changed) {
      PyErr_Format(PyExc_ValueError,
                   "the graph's file %R has changed since it was loaded: no manifest can name it",
                   graph.name.get());
      return nullptr;
    }
    if (failure.error) {
      // errno is restored for PyErr_SetFromErrno. The filename is the object the caller gave, or
      // the graph's name when no file was recorded.
      errno = failure.error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError,
                                           failure.file ? failure.file->name.get() : graph.name.get());
      return nullptr;
    }
    // count comes from parse_corpus_args and is the number of paths written.
    return PyLong_FromUnsignedLongLong(count);
  } catch (...) {
    // No C++ exception may cross into CPython, so any exception is turned into a Python error
    // here.
    return set_error_from_exception();
  }
}

}  // namespace lorvane::walks
