// What a long load needs besides its data: a stop check that the caller
// asks between chunks, and worker threads for a load that runs on more than
// one core.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>

#include <csignal>
#endif

namespace lorvane {

// Asked on the calling thread, once per chunk read and now and then while
// the graph is built, whether to give up: true stops the load with
// ErrorKind::interrupted. No function: never stop.
struct StopCheck {
  bool (*stop)(void* context) = nullptr;
  void* context = nullptr;

  bool operator()() const { return stop != nullptr && stop(context); }
};

// The most threads a load uses, whatever it is asked.
inline constexpr unsigned max_load_threads = 64;

// The handshake of start_thread: room set aside for the new thread's first
// allocations, and the steps of its start.
class ThreadStart {
 public:
  ThreadStart() noexcept;
  ~ThreadStart();
  ThreadStart(const ThreadStart&) = delete;
  ThreadStart& operator=(const ThreadStart&) = delete;

  // Whether there was room to set aside: if not, no thread is started.
  explicit operator bool() const noexcept { return room_; }
  // On the new thread: waits for started(), makes the thread ready to
  // throw, and lets the caller go on.
  void ready() noexcept;
  // On the caller, once the thread exists: gives back the room set aside
  // and waits until the thread is ready.
  void started() noexcept;

 private:
  bool room_ = false;
  void* spare_ = nullptr;  // the room, until given back
  std::mutex mutex_;
  std::condition_variable changed_;
  int step_ = 0;  // 1: the thread may go on, 2: it is ready
};

// Starts a thread that runs `body` and appends it to `threads`; false if
// the system cannot start one now (no room for its stack or its state), and
// then nothing was started. Before `body`, the thread throws and catches
// one exception while the caller waits, with room set aside for it until
// then: the C++ runtime's per-thread state (that of a library loaded at run
// time, as the module's is, is made on first use) then exists, and an
// exception later, when memory has run out, needs no allocation that would
// end the process.
template <class Body>
bool start_thread(std::vector<std::thread>& threads, Body body) noexcept {
  ThreadStart start;
  if (!start) return false;
  try {
    threads.emplace_back([&start, body = std::move(body)]() mutable {
      start.ready();
      body();
    });
  } catch (...) {
    return false;
  }
  start.started();
  return true;
}

// `threads - 1` threads that, with the caller, run the tasks 0 .. count - 1
// of one job at a time. The caller starts a job, may do other work, then
// joins in and waits for every task; an exception in a task is thrown again
// on the caller when it waits.
class Workers {
 public:
  // The threads take no signals (they start with all blocked): a signal
  // goes to the caller's thread, whose stop check sees it and whose blocked
  // read it wakes. A thread that cannot be started is no error: the caller
  // and the threads that did start take all the tasks.
  explicit Workers(unsigned threads) {
    [[maybe_unused]] const SignalsBlocked blocked;
    try {
      threads_.reserve(threads - 1);
    } catch (const std::bad_alloc&) {
      return;  // the caller alone
    }
    for (unsigned i = 1; i < threads; ++i)
      if (!start_thread(threads_, [this, i] { serve(i); })) break;
  }
  ~Workers() { stop_threads(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned threads() const noexcept { return static_cast<unsigned>(threads_.size()) + 1; }

  // Hands out tasks 0 .. count - 1 of `task` to the threads.
  void start(std::size_t count, std::function<void(std::size_t)> task) {
    start(count, std::move(task), false);
  }

  // Runs `task(i)` once on each thread, i being the thread's index: 0 for
  // the caller, and for each other thread the same from job to job, so that
  // work split by thread finds its data in that thread's caches. A thread
  // late to start its task finds nothing left to do if the task lets the
  // others take its share.
  void run_on_each(std::function<void(std::size_t)> task) {
    start(threads(), std::move(task), true);
    finish();
  }

  // Runs tasks of the started job until none is left, waits for the other
  // threads' tasks, and throws the first exception a task threw.
  void finish() {
    work(job_, 0);
    // No thread is left in the job either, so the next job starts afresh.
    std::unique_lock lock{mutex_};
    done_.wait(lock, [this] { return left_ == 0 && busy_ == 0; });
    task_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  void run(std::size_t count, std::function<void(std::size_t)> task) {
    start(count, std::move(task));
    finish();
  }

 private:
  void start(std::size_t count, std::function<void(std::size_t)> task, bool each) {
    {
      const std::lock_guard lock{mutex_};
      task_ = std::move(task);
      each_ = each;
      count_ = count;
      next_ = 0;
      left_ = count;
      failure_ = nullptr;
      ++job_;
    }
    wake_.notify_all();
  }

  // Takes tasks of job `job` until they run out (tasks are few and long:
  // each is handed out under the lock); of a job run on each thread, the
  // task of thread `index` (each thread comes once to each job: the job
  // ends only when all have).
  void work(std::size_t job, std::size_t index) {
    std::unique_lock lock{mutex_};
    while (job_ == job && next_ < count_) {
      const std::size_t i = each_ ? index : next_;
      next_ += each_ ? 0 : 1;
      lock.unlock();
      try {
        task_(i);
      } catch (...) {
        const std::lock_guard failure_lock{mutex_};
        if (!failure_) failure_ = std::current_exception();
      }
      lock.lock();
      --left_;
      if (each_) return;
    }
  }

  void serve(std::size_t index) {
    std::size_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock{mutex_};
        wake_.wait(lock, [&] { return quit_ || job_ != seen; });
        if (quit_) return;
        seen = job_;
        ++busy_;
      }
      work(seen, index);
      const std::lock_guard lock{mutex_};
      if (--busy_ == 0) done_.notify_all();
    }
  }

  void stop_threads() noexcept {
    {
      const std::lock_guard lock{mutex_};
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Every signal blocked on the calling thread while it lives, so that the
  // threads started meanwhile start with them blocked.
  struct SignalsBlocked {
#if !defined(_WIN32)
    SignalsBlocked() noexcept {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &before);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    sigset_t before;
#endif
  };

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::function<void(std::size_t)> task_;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t left_ = 0;  // tasks not yet done
  bool each_ = false;     // the job runs once on each thread
  unsigned busy_ = 0;     // threads taking tasks of the job
  std::size_t job_ = 0;
  std::exception_ptr failure_;
  bool quit_ = false;
};

// Faults in the fresh pages of [data, data + bytes), a stretch per thread,
// ahead of writes that land at random: fresh (huge) pages cost the kernel,
// or the hypervisor under it, far more when one thread asks for them than
// when all do.
inline void fault_in(Workers& workers, void* data, std::size_t bytes) {
  char* const begin = static_cast<char*>(data);
  const std::size_t threads = workers.threads();
  workers.run(threads, [=](std::size_t thread) {
    for (std::size_t at = bytes * thread / threads; at < bytes * (thread + 1) / threads; at += 4096)
      begin[at] = 0;
  });
}

}  // namespace lorvane
