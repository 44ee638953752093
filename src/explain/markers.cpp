#include "explain/markers.hpp"

namespace moltra {

std::string color_shap(const std::string& value, const std::string& aim) {
    const bool negative = !value.empty() && value[0] == '-';
    const bool zero = !negative && value == "0";
    const bool increase = aim == "increase";
    std::string marker;
    if (zero) {
        marker = "🟡";
    } else if (negative) {
        marker = increase ? "🔴" : "🟢";
    } else {
        marker = increase ? "🟢" : "🔴";
    }
    std::string out = (negative || zero) ? "" : "+";
    out += value;
    out += " ";
    out += marker;
    return out;
}

std::pair<std::vector<long>, std::vector<long>> filter_numeric(
    const std::vector<long>& nonzero_full_indices, const std::set<long>& catvar_set,
    const std::vector<long>& beta_ix_list) {
    std::vector<long> numeric, categoric;
    const long n = static_cast<long>(nonzero_full_indices.size());
    for (long ix : beta_ix_list) {
        // Negative positions count from the end, as a sequence lookup would.
        const long at = ix < 0 ? ix + n : ix;
        if (at < 0 || at >= n) throw py::index_error("list index out of range");
        (catvar_set.count(nonzero_full_indices[at]) ? categoric : numeric).push_back(ix);
    }
    return {numeric, categoric};
}

void define_marker_methods(py::dict ns) {
    def_method(
        ns, "_color_shap",
        [](py::object /*self*/, py::object value, py::object aim) {
            return color_shap(py::str(value).cast<std::string>(),
                              py::str(aim).cast<std::string>());
        },
        method_doc("_color_shap", "value, aim='increase'",
                   "The printed effect with its sign and a marker of whether it helps the aim."),
        py::arg("value"), py::arg("aim") = "increase");
}

}  // namespace moltra
