// Loops over independent tasks on the threads OpenMP allows the caller: OMP_NUM_THREADS, or the
// limit threadpoolctl sets, and by default every core the process may use. Each task writes
// only its own slots, and the caller reduces them in task order, so that no result depends on
// the number of threads or on which thread ran a task. No Python is touched on a worker thread;
// the calling thread looks for Ctrl-C between its tasks, and a task may look from inside
// (interrupt_point).
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif
#ifdef __SANITIZE_THREAD__
#include <thread>
#endif

#include "core/interrupt.hpp"

namespace moltra {

// The threads a loop of `tasks` tasks of about `work_per_task` elementary steps each would use:
// one when the loop is too small to repay waking the others.
inline int parallel_workers(long tasks, double work_per_task) {
#ifdef _OPENMP
    // Below this much work in all, a loop runs on the calling thread alone.
    constexpr double kMinParallelWork = 5e4;
    if (tasks < 2 || static_cast<double>(tasks) * work_per_task < kMinParallelWork) return 1;
    const int limit = omp_get_max_threads();
    return static_cast<int>(std::max(1L, std::min<long>(limit, tasks)));
#else
    (void)tasks;
    (void)work_per_task;
    return 1;
#endif
}

// How many tasks of parallel_tasks loops the calling thread is running now.
inline int& tasks_running_here() {
    thread_local int running = 0;
    return running;
}

// Runs body(worker, task) for every task in [0, tasks) on `workers` threads, worker being the
// thread's number in [0, workers). A task that throws leaves its exception in errors[task] and
// the loop goes on with the others; the caller decides, in task order, which error counts.
// Between its tasks, worker 0 (the thread that called in from Python) looks for Ctrl-C: the
// exception a signal handler raises ends the loop, skipping the tasks not yet started, and is
// thrown from here whatever the tasks did.
template <typename Body>
void parallel_tasks(long tasks, int workers, Body&& body, std::vector<std::exception_ptr>& errors) {
    errors.assign(static_cast<size_t>(tasks), nullptr);
    std::atomic<bool> stopped{false};
    std::exception_ptr interrupt;
    InterruptPoll poll;
    // A loop started from inside another loop's task may be on a thread that must not touch
    // Python; only the outermost loop looks for Ctrl-C.
    const bool may_poll = tasks_running_here() == 0;
    auto run_task = [&](int w, long t) {
        if (stopped.load(std::memory_order_relaxed)) return;
        const bool polls = w == 0 && may_poll;
        ++tasks_running_here();
        try {
            // A task that looks for Ctrl-C from inside sees this loop's flag, and polls when
            // it runs on the thread that may.
            InterruptScope scope({&stopped, polls ? &poll : nullptr, &interrupt});
            body(w, t);
        } catch (const TaskCancelled&) {
            // The loop was stopped while the task ran; the interrupt is raised below.
        } catch (...) {
            errors[static_cast<size_t>(t)] = std::current_exception();
        }
        --tasks_running_here();
        if (!polls || stopped.load(std::memory_order_relaxed)) return;
        try {
            poll();
        } catch (...) {
            interrupt = std::current_exception();
            stopped.store(true, std::memory_order_relaxed);
        }
    };
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the tasks run on plain threads: it cannot see the synchronisation
    // inside an OpenMP runtime that was not built for it, and would report every hand-over
    // at the end of a loop as a race.
    if (workers > 1) {
        std::atomic<long> next{0};
        auto run = [&](int w) {
            for (long t = next++; t < tasks; t = next++) run_task(w, t);
        };
        std::vector<std::thread> threads;
        for (int w = 1; w < workers; ++w) threads.emplace_back(run, w);
        run(0);
        for (auto& th : threads) th.join();
        workers = 1;
        tasks = 0;
    }
#elif defined(_OPENMP)
    if (workers > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(workers)
        for (long t = 0; t < tasks; ++t) run_task(omp_get_thread_num(), t);
        tasks = 0;
    }
#endif
    (void)workers;
    for (long t = 0; t < tasks; ++t) run_task(0, t);
    if (interrupt) std::rethrow_exception(interrupt);
}

// parallel_tasks for a loop whose errors all count alike: the first one, in task order, is
// thrown once every task has run.
template <typename Body>
void run_tasks(long tasks, int workers, Body&& body) {
    std::vector<std::exception_ptr> failures;
    parallel_tasks(tasks, workers, body, failures);
    for (const auto& f : failures) {
        if (f) std::rethrow_exception(f);
    }
}

// Rows [0, n) in fixed blocks, body(begin, end) for each on the threads, for loops whose rows
// are independent of each other: every row is computed as on one thread.
template <typename Body>
void parallel_row_blocks(long n, double work_per_row, Body&& body) {
    constexpr long kRowBlock = 4096;
    const long blocks = (n + kRowBlock - 1) / kRowBlock;
    run_tasks(blocks, parallel_workers(blocks, work_per_row * kRowBlock), [&](int, long b) {
        body(b * kRowBlock, std::min(n, (b + 1) * kRowBlock));
    });
}

}  // namespace moltra
