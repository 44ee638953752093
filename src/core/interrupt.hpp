// Ctrl-C during a long native loop. Python runs its signal handlers only between bytecodes, so a
// node's split search, which runs for seconds without any, would otherwise hold a KeyboardInterrupt
// back until the whole tree is grown. The thread that called in from Python (task worker 0, or the
// only thread) looks now and then whether a handler wants to raise, and stops the loop with the
// exception it raised. Other threads never touch Python.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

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

}  // namespace moltra
