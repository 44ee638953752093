/*
 * Turns the estimator's loosely typed Python attributes into typed C++ values. `leaf_options`
 * gathers them once into a LeafOptions, while the candidate list is built later from the stored
 * option by `truncation_candidates`: "auto" and a single number give a new list per call, and a
 * list option is passed on as the same object.
 */
#include "core/leaf_options.hpp"

#include <string>

#include "module/validation.hpp"

namespace moltra {

bool single_truncation_candidate(py::handle trunc_option) {
    // Text is ruled out first. Python registers bool as a Number, so True counts as one candidate.
    return !py::isinstance<py::str>(trunc_option) &&
           (py::isinstance(trunc_option, G("numbers").attr("Number")) ||
            py::isinstance(trunc_option, G("np").attr("number")));
}

py::object truncation_candidates(py::handle trunc_option, bool time_series) {
    if (py::isinstance<py::str>(trunc_option) && trunc_option.cast<std::string>() == "auto") {
        py::list out;
        out.append(py::int_(time_series ? 100 : 3));
        for (double v : {-0.01, -0.02, -0.04, -0.07, -0.11, -0.16, -0.22, -0.29, -0.37, -0.5}) {
            out.append(py::float_(v));
        }
        out.append(py::int_(-1));
        out.append(py::int_(-2));
        return out;
    }
    if (single_truncation_candidate(trunc_option)) {
        py::list out;
        out.append(trunc_option);
        return out;
    }
    return py::reinterpret_borrow<py::object>(trunc_option);
}

LeafTolerance::LeafTolerance(py::handle option) {
    // The check accepts subclasses of float, so np.float64 counts as given, while the int 1 and
    // np.float32 leave `given` empty.
    if (PyFloat_Check(option.ptr())) given = option.cast<double>();
}

double LeafTolerance::at_depth(int depth) const {
    if (given) return *given;
    if (depth == 0) return 1e-05;
    if (depth == 1) return 0.0001;
    return 0.001;
}

LeafOptions leaf_options(py::handle est) {
    auto number = [&](const char* name) { return py::float_(est.attr(name)).cast<double>(); };
    LeafOptions o;
    o.trunc_list = est.attr("trunc_list");
    o.time_series = truthy(est.attr("TS"));
    // The verdict is looked up only when TS is true, and an estimator without the attribute yields
    // None here.
    o.not_stationary = o.time_series && truthy(py::getattr(est, "notStationary", py::none()));
    o.min_samples_trunc = number("min_samples_trunc");
    o.tolerance = LeafTolerance(est.attr("EN_tol"));
    o.trunc_global = truthy(est.attr("truncGlobal"));
    o.y_LB = number("y_LB");
    o.y_UB = number("y_UB");
    o.mdl_leaves = truthy(est.attr("MDL_leaves"));
    o.unscaled = estimator_word(est, "scaling") == "none";
    o.feature_names = est.attr("colnamesX");
    return o;
}

bool lorix_leaves(py::handle est) { return estimator_word(est, "model_in_leaves") == "lorix"; }

}  // namespace moltra
