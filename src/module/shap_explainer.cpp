#include "module/shap_explainer.hpp"

namespace moltra {

namespace {

constexpr int kShapSeed = 123;

// While it lives, NumPy's global stream starts from the explanations' seed; on leaving (also by
// an exception) it is back where the caller had it, so the caller's own draws are not touched.
class SeededStream {
public:
    SeededStream() {
        py::object random = G("np").attr("random");
        saved_ = random.attr("get_state")();
        random.attr("seed")(kShapSeed);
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

}  // namespace

py::object shap_explainer(py::handle model, py::handle background) {
    // The library seeds the global stream itself when it builds a sampling explainer.
    SeededStream stream;
    return G("shap").attr("Explainer")(model, background, py::arg("seed") = kShapSeed);
}

py::object shap_explain(py::handle explainer, py::handle rows) {
    SeededStream stream;
    // silent: the progress bar would go to standard error.
    return explainer(rows, py::arg("silent") = true);
}

}  // namespace moltra
