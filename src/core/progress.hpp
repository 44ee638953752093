// The progress line of a long tree growth. A growth that has gone on for the progress interval
// (10 s) without a word redraws one line on sys.stdout, ended by a carriage return as the folds'
// progress bar is, each time another interval has passed: the tree level being searched, or
// the terminal node being fitted. When the growth ends the line is put back as it was, so the
// output that follows is the one a quick growth would have left; a growth that ends within the
// interval prints nothing at all.
//
// Only the thread that called in from Python prints, with the interpreter lock held: the growth
// between its levels and nodes, and raise_pending_signal, which the split search's threads call
// on that thread between their tasks.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace moltra {

// Seconds from the wall clock that the progress line reads.
double progress_clock();

// The seconds a growth stays silent: 10, or the number in MOLTRA_PROGRESS_INTERVAL (0 draws
// the line at every check).
double progress_interval();

// What the line of a growth starts from, set by the caller for the growths it starts while it
// lives: the head the growth's status follows (the folds' bar as it stands), the text the line
// held before (the bar when it is on screen, else nothing), and the time of the caller's last
// output. Without one, a growth's line is "    Growing the tree: " with its status and time.
class ProgressContext {
public:
    ProgressContext(std::string head, std::string underneath, double since);
    ~ProgressContext();
    ProgressContext(const ProgressContext&) = delete;
    ProgressContext& operator=(const ProgressContext&) = delete;

    const std::string& head() const { return head_; }
    const std::string& underneath() const { return underneath_; }
    double since() const { return since_; }

private:
    std::string head_, underneath_;
    double since_;
    ProgressContext* outer_;
};

// The progress of one growth, current on its thread while it lives (a growth started inside
// another stays silent). Inactive, it does nothing.
class GrowthProgress {
public:
    explicit GrowthProgress(bool active);
    ~GrowthProgress();
    GrowthProgress(const GrowthProgress&) = delete;
    GrowthProgress& operator=(const GrowthProgress&) = delete;

    // The level whose nodes are searched now: `depth` (from 1) of `max_depth` (0: no limit).
    void searching(long depth, long max_depth);
    // The terminal node fitted now: `done` + 1 of `total`.
    void fitting(long done, long total);
    // Draws the line when the interval has passed since the last output.
    void tick();
    // Puts the line back as it was, before another output is printed over it.
    void clear();

private:
    void draw(const std::string& text);

    bool active_ = false;
    const ProgressContext* context_ = nullptr;
    GrowthProgress* outer_ = nullptr;
    double interval_ = 10.0, start_ = 0.0, last_ = 0.0;
    std::string status_;
    size_t width_ = 0;  // the widest line drawn, in characters
    bool drawn_ = false;
};

// tick() of the growth current on this thread, if any; needs the interpreter lock.
void progress_tick();

// clear() of the growth current on this thread, if any: print_line calls it, so that a note
// printed during a growth stands on a line of its own.
void progress_clear();

}  // namespace moltra
