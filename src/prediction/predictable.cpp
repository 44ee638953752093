#include "prediction/predictable.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <vector>

#include "core/preprocessing.hpp"

namespace moltra {

void require_predictable(py::object self, py::handle x, py::handle x_encoded,
                         const std::string& who) {
    py::object np = G("np");
    py::object leaf = self.attr("_find_leaf_node")(x);
    // A leaf without a nonzero slope predicts its mean whatever the profile holds.
    py::object p_true = py::getattr(leaf, "p_true", py::none());
    if (p_true.is_none() || py::int_(p_true).cast<long>() == 0) return;

    py::object row;
    try {
        row = np.attr("ravel")(np.attr("asarray")(x_encoded, py::arg("dtype") = "float64"));
    } catch (py::error_already_set&) {
        return;  // cells that are no numbers: the prediction reports its own error
    }
    // The cells as the leaf model sees them: missing cells filled where the model can.
    const auto filled = py::cast<std::vector<double>>(fill_nas(self, row));
    const auto used = py::cast<std::vector<long>>(
        np.attr("ravel")(np.attr("asarray")(leaf.attr("nc_ix"), py::arg("dtype") = "int64")));
    py::object names = self.attr("colnamesX");

    std::vector<std::string> bad;
    bool missing = false;
    for (long j : used) {
        if (j < 0 || j >= static_cast<long>(filled.size())) continue;
        const double v = filled[static_cast<size_t>(j)];
        if (std::isfinite(v)) continue;
        missing |= std::isnan(v);
        bad.push_back(py::str(names[py::int_(j)]).cast<std::string>() +
                      (std::isnan(v) ? " (missing)" : v > 0 ? " (inf)" : " (-inf)"));
    }
    if (bad.empty()) return;

    std::string list;
    for (size_t i = 0; i < bad.size(); ++i) {
        list += i == 0 ? "" : (i + 1 == bad.size() ? " and " : ", ");
        list += bad[i];
    }
    std::string message = "Cannot predict " + who + ": the model of its leaf uses " + list +
                          ", and a prediction needs a finite value " +
                          (bad.size() == 1 ? "there." : "in each.");
    if (missing) {
        message += " Missing values are filled only by a model trained on data with missing "
                   "values.";
    }
    throw py::value_error(message);
}

}  // namespace moltra
