// Loops over independent tasks on the threads OpenMP allows the caller: OMP_NUM_THREADS, or the
// limit threadpoolctl sets, and by default every core the process may use. Each task writes
// only its own slots, and the caller reduces them in task order, so that no result depends on
// the number of threads or on which thread ran a task. Plain C++; no Python is touched on a
// worker thread.
#pragma once

#include <algorithm>
#include <exception>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif
#ifdef __SANITIZE_THREAD__
#include <atomic>
#include <thread>
#endif

namespace moltra {

// The threads a loop of `tasks` tasks of about `work_per_task` elementary steps each would use:
// one when the loop is too small to repay waking the others.
inline int parallel_workers(long tasks, double work_per_task) {
#ifdef _OPENMP
    // Below this much work in all, a loop runs on the calling thread alone.
    constexpr double kMinParallelWork = 2e5;
    if (tasks < 2 || static_cast<double>(tasks) * work_per_task < kMinParallelWork) return 1;
    const int limit = omp_get_max_threads();
    return static_cast<int>(std::max(1L, std::min<long>(limit, tasks)));
#else
    (void)tasks;
    (void)work_per_task;
    return 1;
#endif
}

// Runs body(worker, task) for every task in [0, tasks) on `workers` threads, worker being the
// thread's number in [0, workers). A task that throws leaves its exception in errors[task] and
// the loop goes on with the others; the caller decides, in task order, which error counts.
template <typename Body>
void parallel_tasks(long tasks, int workers, Body&& body, std::vector<std::exception_ptr>& errors) {
    errors.assign(static_cast<size_t>(tasks), nullptr);
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the tasks run on plain threads: it cannot see the synchronisation
    // inside an OpenMP runtime that was not built for it, and would report every hand-over
    // at the end of a loop as a race.
    if (workers > 1) {
        std::atomic<long> next{0};
        auto run = [&](int w) {
            for (long t = next++; t < tasks; t = next++) {
                try {
                    body(w, t);
                } catch (...) {
                    errors[static_cast<size_t>(t)] = std::current_exception();
                }
            }
        };
        std::vector<std::thread> threads;
        for (int w = 1; w < workers; ++w) threads.emplace_back(run, w);
        run(0);
        for (auto& th : threads) th.join();
        return;
    }
#elif defined(_OPENMP)
    if (workers > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(workers)
        for (long t = 0; t < tasks; ++t) {
            try {
                body(omp_get_thread_num(), t);
            } catch (...) {
                errors[static_cast<size_t>(t)] = std::current_exception();
            }
        }
        return;
    }
#endif
    (void)workers;
    for (long t = 0; t < tasks; ++t) {
        try {
            body(0, t);
        } catch (...) {
            errors[static_cast<size_t>(t)] = std::current_exception();
        }
    }
}

}  // namespace moltra
