/*
 * Draws a run's paths, with format and form fixed as template arguments, either on one stream or
 * in blocks over worker threads. write_corpus builds the start rounds, the JSON escape flags and
 * the path law, then write_paths dispatches to write_paths_as. That function takes the
 * single-stream route or calls sample_threads. In sample_threads each worker takes block numbers
 * from a shared BlockQueue, draws each block from a key of its own and hands the text in. The
 * first exception stops the queue and is rethrown once every thread has joined.
 */
#include "corpus/runner.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corpus/block_queue.hpp"
#include "corpus/interleaved.hpp"
#include "workers.hpp"

namespace lorvane::corpus {
namespace {

// Blocks a worker draws at once by default, and at most.
constexpr std::size_t default_interleave = 16;
constexpr std::size_t max_interleave = 64;

// --single-stream: one stream on one thread, one buffer written (a gzip
// member for .gz) whenever it holds flush_bytes.
template <Format F, Form W>
void sample_one_stream(const Job& job) {
  std::string buffer;
  // Room past flush_bytes for the line that pushes the buffer over the limit.
  buffer.reserve(flush_bytes + 4096);
  auto flush = [&] {
    job.out.transform(buffer);
    const bool ok = job.out.write(buffer);
    buffer.clear();
    return ok;
  };
  PathRenderer<F, W, decltype(flush)> renderer{job.kg, job.escapes, buffer, flush_bytes, flush};
  PathDrawer drawer{job, 0};
  ChaCha20 rng{ChaCha20::seed_from(job.options.seed)};
  // done counts paths drawn so far; paths_in gives each block's share of job.count.
  for (std::uint64_t block = 0, done = 0; done < job.count; ++block) {
    const std::uint64_t n = paths_in(job.count, block);
    // A false draw means a write failed or the stop check fired; the remaining buffer is then not
    // written.
    if (!drawer.draw(done, n, rng, renderer)) return;
    done += n;
    job.out.progress(done);
  }
  flush();
}

template <Format F, Form W>
void sample_worker(const Job& job, BlockQueue& queue, CompressThread* compressor, std::uint64_t window) {
  std::string buffer;
  PathDrawer drawer{job, window};
  while (const std::optional<std::uint64_t> block = queue.take()) {
    bool head = false;
    auto spill = [&] {
      job.out.transform(buffer);
      return queue.spill(*block, head, buffer);
    };
    PathRenderer<F, W, decltype(spill)> renderer{job.kg, job.escapes, buffer, spill_bytes, spill};
    // Each block's stream depends only on the seed and the block number, so output does not depend
    // on which thread draws the block.
    ChaCha20 rng{block_key(job.options.seed, *block)};
    // The block's first path number is block * block_paths.
    if (!drawer.draw(*block * block_paths, queue.paths_in(*block), rng, renderer)) {
      // Stopping the queue makes the other workers end too.
      queue.stop();
      return;
    }
    hand_in(job.out, queue, compressor, *block, head, buffer);
  }
}

template <Format F, Form W>
void run_worker(const Job& job, BlockQueue& queue, CompressThread* compressor, std::uint64_t window,
                std::size_t width) {
  // Width 1 uses the plain one-block worker; wider draws go to InterleavedWorker, specialised on
  // the start mode.
  if (width == 1) return sample_worker<F, W>(job, queue, compressor, window);
  switch (job.starts.mode) {
    case StartMode::anywhere:
      return InterleavedWorker<F, W, StartMode::anywhere>{job, queue, compressor, window, width}.run();
    case StartMode::listed:
      return InterleavedWorker<F, W, StartMode::listed>{job, queue, compressor, window, width}.run();
    case StartMode::each:
      return InterleavedWorker<F, W, StartMode::each>{job, queue, compressor, window, width}.run();
  }
}

// Blocks on `threads` threads, this one among them.
template <Format F, Form W>
void sample_threads(const Job& job, std::uint64_t threads) {
  const std::uint64_t blocks = blocks_of(job.count);
  // An interleave of 0 takes the default of 16, and any value is clamped to 1..64, e.g. 100 gives
  // 64.
  const std::size_t width = std::clamp<std::size_t>(
      job.options.interleave ? job.options.interleave : default_interleave, 1, max_interleave);
  // Blocks in hand, and as many again finished and waiting for their turn.
  const std::uint64_t window = 2 * width * threads;
  const std::size_t park_limit = hold_bytes * threads;
  BlockQueue queue{blocks, job.count, static_cast<std::size_t>(window), park_limit, job.out};
  // One thread would spend most of its time compressing: a second one does,
  // if it can be started.
  std::optional<CompressThread> compressor;
  // Only with one thread and an output that transforms (compresses) its bytes.
  if (threads == 1 && job.out.transforms()) {
    try {
      compressor.emplace(queue, job.out);
    } catch (const std::exception&) {
      // A null compressor is passed on, so the worker compresses itself.
      compressor.reset();  // this thread compresses
    }
  }
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    try {
      run_worker<F, W>(job, queue, compressor ? &*compressor : nullptr, window, width);
    } catch (...) {
      std::lock_guard lock{failure_mutex};
      // Only the first failure is kept; later ones are dropped.
      if (!failure) failure = std::current_exception();
      queue.stop();
    }
  };
  // A thread that cannot be started is no error: the blocks go to the
  // threads that did start, and the output is the same.
  std::vector<std::thread> workers;
  try {
    // A failed reserve is ignored; start_thread decides whether each thread starts.
    workers.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
  }
  for (std::uint64_t t = 1; t < threads; ++t)
    if (!start_thread(workers, work)) break;
  // The calling thread works too, so at least one worker always runs.
  work();
  for (std::thread& worker : workers) worker.join();
  if (compressor) {
    compressor->finish();
    // A compressor failure is reported only when no worker failed.
    if (!failure) failure = compressor->failure();
  }
  if (failure) std::rethrow_exception(failure);
}

template <Format F, Form W>
void write_paths_as(const Job& job) {
  if (job.options.single_stream) return sample_one_stream<F, W>(job);
  const std::uint64_t blocks = blocks_of(job.count);
  // Threads are clamped to 1..blocks, e.g. 8 threads for 3 blocks gives 3, and 0 gives 1.
  sample_threads<F, W>(job, std::max<std::uint64_t>(1, std::min(job.options.threads, blocks)));
}

template <Format F>
void write_form(const Job& job) {
  switch (job.options.form) {
    case Form::path: return write_paths_as<F, Form::path>(job);
    case Form::full: return write_paths_as<F, Form::full>(job);
    case Form::entities: return write_paths_as<F, Form::entities>(job);
  }
}

}  // namespace

void write_paths(const Job& job) {
  switch (job.options.format) {
    case Format::tsv: return write_form<Format::tsv>(job);
    case Format::jsonl: return write_form<Format::jsonl>(job);
    case Format::text: return write_form<Format::text>(job);
    case Format::ids: return write_form<Format::ids>(job);
    case Format::jsonl_text: return write_form<Format::jsonl_text>(job);
  }
}

std::optional<std::uint64_t> corpus_paths(const CorpusOptions& options) noexcept {
  if (options.starts != StartMode::each) return options.count;
  const std::uint64_t n = options.start_list.size();
  // Rejects walks_per_entity * n when it would pass UINT64_MAX; an empty list skips the division
  // and gives 0.
  if (n && options.walks_per_entity > UINT64_MAX / n) return std::nullopt;
  return options.walks_per_entity * n;
}

PathLaw path_law(const KG& kg, const CorpusOptions& options, LawIndexes& indexes) {
  PathLaw law{.poisson = Poisson{options.length ? 2.0 : options.mean},
              .max_len = options.max_len,
              .fixed = options.length,
              .walk = options.law};
  // prepare_law gets at most 64 threads.
  prepare_law(kg, law.walk, indexes, static_cast<unsigned>(std::min<std::uint64_t>(options.threads, 64)));
  return law;
}

void write_corpus(const KG& kg, const CorpusOptions& options, CorpusWriter& out) {
  // value() throws if corpus_paths overflowed.
  const std::uint64_t count = corpus_paths(options).value();
  std::optional<StartRounds> rounds;
  Starts starts{options.starts, options.start_list, nullptr};
  if (options.starts == StartMode::each)
    starts.rounds = &rounds.emplace(options.start_list, options.seed, options.walks_per_entity);
  std::optional<JsonEscapes> escapes;
  // Escape flags are built only for the two JSON formats, the only ones that read them.
  if (options.format == Format::jsonl || options.format == Format::jsonl_text) escapes.emplace(kg);
  LawIndexes indexes;
  const PathLaw law = path_law(kg, options, indexes);
  write_paths(Job{kg, escapes ? &*escapes : nullptr, law, starts, count, options, out});
}

}  // namespace lorvane::corpus
