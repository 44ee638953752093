#include "module/shap_explainer.hpp"

#include <string>

#include "core/helpers_kernel.hpp"

namespace moltra {

namespace {

// While it lives, NumPy's global stream starts from the explanations' seed; on leaving (also by
// an exception) it is back where the caller had it, so the caller's own draws are not touched.
class SeededStream {
public:
    SeededStream() {
        py::object random = G("np").attr("random");
        saved_ = random.attr("get_state")();
        random.attr("seed")(kRandomSeed);
    }
    ~SeededStream() {
        try {
            G("np").attr("random").attr("set_state")(saved_);
        } catch (py::error_already_set&) {
            // A state that get_state returned is always accepted; never mask the call's error.
        }
    }
    SeededStream(const SeededStream&) = delete;
    SeededStream& operator=(const SeededStream&) = delete;

private:
    py::object saved_;
};

// The library compiles its routines the first time it explains anything in a process, which
// takes several seconds; later explanations take hundredths. While that first one runs, a line
// says so; ended by a carriage return and blanked afterwards, it leaves the report as it is.
class FirstExplanationNote {
public:
    FirstExplanationNote() {
        if (!pending()) return;
        shown_ = true;
        py::print(kText, py::arg("end") = "\r", py::arg("flush") = true);
    }
    ~FirstExplanationNote() {
        if (!shown_) return;
        try {
            py::print(std::string(kWidth, ' '), py::arg("end") = "\r", py::arg("flush") = true);
        } catch (py::error_already_set&) {
            // The explanation's own result or error is what the caller gets.
        }
    }
    // Called once the explanation succeeded: the routines are compiled for the process.
    static void done() { pending() = false; }
    FirstExplanationNote(const FirstExplanationNote&) = delete;
    FirstExplanationNote& operator=(const FirstExplanationNote&) = delete;

private:
    static bool& pending() {
        static bool first = true;
        return first;
    }
    static constexpr const char* kText =
        "ℹ️ SHAP is compiling its routines (its first use in this session)...";
    static constexpr size_t kWidth = 68;  // the characters of kText
    bool shown_ = false;
};

}  // namespace

py::object shap_explainer(py::handle model, py::handle background) {
    // The library seeds the global stream itself when it builds a sampling explainer.
    SeededStream stream;
    return G("shap").attr("Explainer")(model, background, py::arg("seed") = kRandomSeed);
}

py::object shap_explain(py::handle explainer, py::handle rows) {
    SeededStream stream;
    FirstExplanationNote note;
    // silent: the progress bar would go to standard error.
    py::object values = explainer(rows, py::arg("silent") = true);
    FirstExplanationNote::done();
    return values;
}

}  // namespace moltra
