#include "core/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/helpers.hpp"

namespace moltra {

namespace {

thread_local ProgressContext* current_context = nullptr;
thread_local GrowthProgress* current_growth = nullptr;

// Characters of a UTF-8 text: every byte that does not continue a character.
size_t characters(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

double progress_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double progress_interval() {
    constexpr double kInterval = 10.0;
    const char* text = std::getenv("MOLTRA_PROGRESS_INTERVAL");
    if (text == nullptr || *text == '\0') return kInterval;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // Anything but a number of seconds from 0 up leaves the interval as it is.
    if (*end != '\0' || !(seconds >= 0.0)) return kInterval;
    return seconds;
}

ProgressContext::ProgressContext(std::string head, std::string underneath, double since)
    : head_(std::move(head)), underneath_(std::move(underneath)), since_(since),
      outer_(current_context) {
    current_context = this;
}

ProgressContext::~ProgressContext() { current_context = outer_; }

GrowthProgress::GrowthProgress(bool active) : outer_(current_growth) {
    // A growth inside another one (and its context) belongs to the outer one's line.
    active_ = active && outer_ == nullptr;
    if (!active_) return;
    context_ = current_context;
    interval_ = progress_interval();
    start_ = context_ ? context_->since() : progress_clock();
    last_ = start_;
    current_growth = this;
}

GrowthProgress::~GrowthProgress() {
    if (!active_) return;
    current_growth = outer_;
    try {
        clear();
    } catch (...) {
        // An output that fails now leaves the line as it is; the growth's own result or error
        // is what the caller gets.
    }
}

void GrowthProgress::clear() {
    if (!drawn_) return;
    // The line goes back to what it held, so the next output starts on it as it would have.
    drawn_ = false;
    draw(context_ ? context_->underneath() : std::string());
    last_ = progress_clock();
}

void GrowthProgress::searching(long depth, long max_depth) {
    if (!active_) return;
    status_ = "depth " + std::to_string(depth);
    if (max_depth > 0) status_ += " of " + std::to_string(max_depth);
    tick();
}

void GrowthProgress::fitting(long done, long total) {
    if (!active_) return;
    status_ = "leaf " + std::to_string(done + 1) + " of " + std::to_string(total);
    tick();
}

void GrowthProgress::tick() {
    if (!active_ || status_.empty()) return;
    const double now = progress_clock();
    if (now - last_ < interval_) return;
    if (context_) {
        draw(context_->head() + " - " + status_);
    } else {
        const std::string time = get_smart_time(now - start_);
        draw("    Growing the tree: " + status_ + ". Time elapsed: " + time);
    }
    drawn_ = true;
    last_ = progress_clock();
}

void GrowthProgress::draw(const std::string& text) {
    // Blanks cover what is left of a longer line drawn before.
    const size_t n = characters(text);
    std::string line = text;
    if (n < width_) line.append(width_ - n, ' ');
    width_ = std::max(width_, n);
    pybind11::print(line, pybind11::arg("end") = "\r", pybind11::arg("flush") = true);
}

void progress_tick() {
    if (current_growth != nullptr) current_growth->tick();
}

void progress_clear() {
    if (current_growth != nullptr) current_growth->clear();
}

}  // namespace moltra
