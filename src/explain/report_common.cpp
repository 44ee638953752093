/*
 * Helpers shared by the explanation reports: number texts, sign and colour marks, headings, checks
 * of the display environment, a quantile and a node's full coefficient vector. The formatting
 * methods each fill a fresh NumberFormat from the context's decimals, so numbers in one report are
 * rounded alike. Much of this calls into Python and needs the GIL, which is released around the
 * quantile kernel alone.
 */
#include <pybind11/numpy.h>

#include <algorithm>
#include <cctype>

#include "explain/explain_context.hpp"
#include "explain/factor_kernel.hpp"
#include "prediction/number_format.hpp"
#include "module/validation.hpp"

namespace moltra {

// The flag is tested first, so the linear search is skipped when the context has no categorical
// variables.
bool ExplainContext::is_categorical(long j) const {
    return has_catvar && std::find(catvar.begin(), catvar.end(), j) != catvar.end();
}

std::string ExplainContext::fmt(double x) const {
    NumberFormat f;
    f.decimal_places = rnd;
    return smart_round_str(x, f);
}

std::string ExplainContext::fmt(py::handle x) const {
    NumberFormat f;
    f.decimal_places = rnd;
    return smart_round_str(x, f);
}

// The two predictions are formatted in one call, with the context's noise passed beside the
// decimals, because the text of one may depend on the other.
std::pair<std::string, std::string> ExplainContext::fmt_predictions(double a, double b) const {
    NumberFormat f;
    f.decimal_places = rnd;
    return prediction_texts(a, b, f, noise);
}

std::pair<std::string, std::string> ExplainContext::fmt_pair(py::handle a, py::handle b) const {
    NumberFormat f;
    f.decimal_places = rnd;
    return distinct_texts(a, b, f);
}

// Judges the finished text, so a number that was rounded to "0" gets the neutral mark and no sign.
// With aim "increase", "2.5" becomes "+2.5 🟢" and "-2.5" becomes "-2.5 🔴"; with another aim the
// two colours swap.
std::string color_shap(const std::string& value, const std::string& aim) {
    const bool negative = !value.empty() && value[0] == '-';
    const bool zero = value == "0";
    const bool positive = !negative && !zero;
    const char* good = "🟢";
    const char* bad = "🔴";
    std::string mark;
    if (zero) {
        mark = "🟡";
    } else if (aim == "increase") {
        mark = positive ? good : bad;
    } else {
        mark = positive ? bad : good;
    }
    return (positive ? "+" : "") + value + " " + mark;
}

// Looks up sys.stdout at each call, so the text follows a redirected stream. Nothing is appended;
// line breaks must be in the text.
void print_text(const std::string& text) {
    py::module_::import("builtins").attr("print")(text, py::arg("end") = "",
                                                  py::arg("file") = G("sys").attr("stdout"));
}

// Counts code points rather than bytes: UTF-8 continuation bytes start with the bits 10 and are
// skipped, so "é" takes two bytes but counts as 1.
size_t text_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

void print_heading(const std::string& heading) {
    print_line("");
    print_line(heading);
    print_line(std::string(text_length(heading), '-'));
}

std::string capitalize(const std::string& s) {
    std::string out = s;
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

// Decides by the name of the matplotlib backend, so a notebook that draws through some other
// backend counts as a plain session.
bool in_notebook() {
    std::string backend = py::str(G("mpl").attr("get_backend")()).cast<std::string>();
    for (auto& c : backend) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return backend.find("inline") != std::string::npos ||
           backend.find("ipykernel") != std::string::npos;
}

// Looks among the modules already imported, so asking does not import Streamlit.
bool streamlit_loaded() {
    return G("sys").attr("modules").attr("__contains__")("streamlit").cast<bool>();
}

double midrank_quantile(py::handle values, double v) {
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        G("np").attr("ravel")(values));
    if (!arr) throw py::error_already_set();
    Eigen::Map<const Eigen::VectorXd> vals(arr.data(), arr.size());
    double q;
    {
        // The kernel reads the raw buffer that `arr` keeps alive and touches no Python object, so
        // other threads may run meanwhile.
        py::gil_scoped_release nogil;
        q = midrank_quantile_kernel(vals, v);
    }
    return q;
}

// The node's coefficients on all p features, intercept first, zero for its constant columns.
std::vector<double> node_betas(const ExplainContext& ctx) {
    py::object np = G("np");
    py::object node = ctx.curr_node;
    const long p = ctx.p;
    const bool unscaled = estimator_word(ctx.self, "scaling") == "none";
    py::object source = np.attr("asarray")(np.attr("ravel")(node.attr(unscaled ? "betas" : "betas_orig")), py::arg("dtype") = "float64");
    py::object nc_ix = np.attr("ravel")(np.attr("asarray")(node.attr("nc_ix")));
    std::vector<double> betas(static_cast<size_t>(p + 1), 0.0);
    const long n_nc = static_cast<long>(py::len(nc_ix));
    if (n_nc == p) {
        for (long m = 0; m <= p; ++m) betas[m] = source[py::int_(m)].cast<double>();
    } else if (n_nc > 0) {
        betas[0] = source[py::int_(0)].cast<double>();
        // The source is compact: slot m + 1 belongs to column nc_ix[m]. With p = 4 and nc_ix = 0,
        // 2, the source b0, b1, b2 spreads to b0, b1, 0, b2, 0. The at() call throws on an index
        // beyond the last column.
        for (long m = 0; m < n_nc; ++m)
            betas.at(nc_ix[py::int_(m)].cast<long>() + 1) = source[py::int_(m + 1)].cast<double>();
    }
    return betas;
}

}  // namespace moltra
