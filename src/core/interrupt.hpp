// Ctrl-C during a long native loop. Python runs its signal handlers only between bytecodes, so a
// node's split search, which runs for seconds without any, would otherwise hold a KeyboardInterrupt
// back until the whole tree is grown. The thread that called in from Python (task worker 0, or the
// only thread) looks now and then whether a handler wants to raise, and stops the loop with the
// exception it raised. Other threads never touch Python.
//
// A loop's task may itself run for seconds (one feature's walk at a large node), so a task can
// also look from inside: interrupt_point() polls on the thread that may, and elsewhere reads a
// relaxed flag that the polling thread sets, and ends the task at once when the loop is stopped.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <exception>

#include "core/progress.hpp"

namespace moltra {

// Runs the interpreter's pending signal handlers now; throws what a handler raised. Takes the
// interpreter lock if the caller released it, so it is for the thread that called in from
// Python only.
inline void raise_pending_signal() {
    pybind11::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    // A long growth's progress line is due from this thread too.
    progress_tick();
}

// raise_pending_signal at most once a tenth of a second, so that a loop of many short steps
// does not contend for the interpreter lock with the user's other Python threads.
class InterruptPoll {
public:
    void operator()() {
        const auto now = Clock::now();
        if (now - last_ < kInterval) return;
        last_ = now;
        raise_pending_signal();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};
    Clock::time_point last_ = Clock::now();
};

// Thrown by interrupt_point() to end a task of a loop that an interrupt has stopped; the loop
// drops it and raises the interrupt itself.
struct TaskCancelled {};

// What interrupt_point() on this thread looks at: the running loop's stop flag, and (on the
// thread that may touch Python only) its poll and the slot for the exception a handler raised.
struct InterruptContext {
    std::atomic<bool>* stopped = nullptr;
    InterruptPoll* poll = nullptr;
    std::exception_ptr* interrupt = nullptr;
};

inline InterruptContext& interrupt_context() {
    thread_local InterruptContext context;
    return context;
}

// Installs a loop's context on this thread for the scope's life, and puts back the one before.
class InterruptScope {
public:
    explicit InterruptScope(const InterruptContext& c) : saved_(interrupt_context()) {
        interrupt_context() = c;
    }
    ~InterruptScope() { interrupt_context() = saved_; }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptContext saved_;
};

// A place inside a long task where it may end for Ctrl-C: throws TaskCancelled when the running
// loop has been stopped, or when this thread's poll finds a handler that raised (whose exception
// goes to the loop). Outside any loop's context it does nothing.
inline void interrupt_point() {
    InterruptContext& c = interrupt_context();
    if (!c.stopped) return;
    if (c.stopped->load(std::memory_order_relaxed)) throw TaskCancelled{};
    if (!c.poll) return;
    try {
        (*c.poll)();
    } catch (...) {
        *c.interrupt = std::current_exception();
        c.stopped->store(true, std::memory_order_relaxed);
        throw TaskCancelled{};
    }
}

}  // namespace moltra
