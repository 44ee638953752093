/*
 * Turns numbers into short report text, and into longer text where short forms would hide a
 * difference. smart_round_str picks one form by the size of the number; distinct_texts calls it
 * again with ever wider copies of the caller's format until different numbers read differently.
 * prediction_texts decides whether a difference is large enough to deserve that. Python values
 * first pass through real_number, and those it turns down are shown by their str(). No state is
 * kept between calls.
 */
#include "prediction/number_format.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "module/classes.hpp"

namespace moltra {

namespace {

std::string format(const char* spec, int places, double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, spec, places, x);
    return buf;
}

// Whether two different numbers of `values` have the same text.
bool texts_clash(const std::vector<double>& values, const std::vector<std::string>& texts) {
    // Compares every pair, which suits the short rows of a report. NaN has to be left out: it
    // differs from itself yet always reads "nan", so two of them would count as a clash that no
    // extra digit resolves.
    for (size_t i = 0; i < values.size(); ++i)
        for (size_t j = i + 1; j < values.size(); ++j)
            if (values[i] != values[j] && !std::isnan(values[i]) && !std::isnan(values[j]) &&
                texts[i] == texts[j])
                return true;
    return false;
}

}  // namespace

std::optional<double> real_number(py::handle x) {
    const bool is_number = py::isinstance(x, G("numbers").attr("Number"));
    // Python's bool is a kind of int and passes the Number test, so it is turned away explicitly.
    if (!is_number || PyBool_Check(x.ptr())) return std::nullopt;
    // Complex values pass the Number test too, but float() refuses them, as it does integers too
    // large for a double; both end as no number and are shown by their str().
    try {
        return py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>();
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

std::string smart_round_str(double x, const NumberFormat& fmt) {
    if (std::isnan(x)) return "nan";
    // Zero must be caught before the tiny threshold, which would otherwise write it in scientific
    // form.
    if (x == 0.0) return "0";
    const double ax = std::fabs(x);
    // With the default format 0.0005 becomes "5.00e-04".
    if (ax < fmt.tiny_threshold) return format("%.*e", fmt.scientific_places, x);
    // The compact forms take precedence: while they are on, scientific_threshold is not consulted.
    // With them off, 2500000 is written "2.50e+06" under the defaults.
    if (fmt.use_compact) {
        if (ax >= 1e9) return format("%.*f", 1, x / 1e9) + "B";
        if (ax >= 1e6) return format("%.*f", 1, x / 1e6) + "M";
        if (ax >= 1e3) return format("%.*f", 1, x / 1e3) + "K";
    } else if (ax >= fmt.scientific_threshold) {
        return format("%.*e", fmt.scientific_places, x);
    }
    // Ties go to the even neighbour, as correctly rounded formatting does.
    if (ax >= fmt.threshold) return format("%.*f", 0, x);
    return format("%.*f", fmt.decimal_places, x);
}

std::string smart_round_str(py::handle x, const NumberFormat& fmt) {
    const std::optional<double> v = real_number(x);
    return v ? smart_round_str(*v, fmt) : py::str(x).cast<std::string>();
}

std::vector<std::string> distinct_texts(const std::vector<double>& values,
                                        const NumberFormat& fmt) {
    auto texts_with = [&](const NumberFormat& f) {
        std::vector<std::string> out;
        for (double v : values) out.push_back(smart_round_str(v, f));
        return out;
    };
    std::vector<std::string> out = texts_with(fmt);
    // First without the K/M/B forms, then with ever more decimals (and significant digits
    // in scientific form), until the texts differ; 17 digits tell any two doubles apart.
    for (int extra = 0; extra <= 17 && texts_clash(values, out); ++extra) {
        NumberFormat wide = fmt;
        wide.use_compact = false;
        wide.scientific_places = fmt.scientific_places + extra;
        if (extra > 0) {
            wide.threshold = std::numeric_limits<double>::infinity();
            wide.decimal_places = fmt.decimal_places + extra - 1;
        }
        out = texts_with(wide);
    }
    return out;
}

std::pair<std::string, std::string> distinct_texts(double a, double b, const NumberFormat& fmt) {
    const std::vector<std::string> out = distinct_texts(std::vector<double>{a, b}, fmt);
    return {out[0], out[1]};
}

std::pair<std::string, std::string> distinct_texts(py::handle a, py::handle b,
                                                   const NumberFormat& fmt) {
    const std::optional<double> x = real_number(a), y = real_number(b);
    // Both must be numbers to be told apart; otherwise each is written on its own and the two
    // texts may be equal.
    if (x && y) return distinct_texts(*x, *y, fmt);
    return {smart_round_str(a, fmt), smart_round_str(b, fmt)};
}

std::pair<std::string, std::string> prediction_texts(double a, double b, const NumberFormat& fmt,
                                                     const NoiseFloor& noise) {
    // Without this test, two predictions equal but for rounding noise would be spelled out to many
    // digits just to show that noise.
    if (noise(a - b) == 0) return {smart_round_str(a, fmt), smart_round_str(b, fmt)};
    return distinct_texts(a, b, fmt);
}

void define_number_format_methods(py::dict ns) {
    def_method(
        ns, "_smart_round_str",
        [](py::object, py::object x, int decimal_places, double threshold,
           double scientific_threshold, double tiny_threshold, int scientific_places,
           py::object use_compact) {
            // use_compact may be any Python object and is taken by its truth value. The defaults
            // below repeat those of NumberFormat and have to be changed together with them.
            NumberFormat fmt{decimal_places, threshold,         scientific_threshold,
                             tiny_threshold, scientific_places, py::bool_(use_compact)};
            return smart_round_str(x, fmt);
        },
        method_doc("_smart_round_str",
                   "x, decimal_places=2, threshold=100.0, scientific_threshold=1000000.0, "
                   "tiny_threshold=0.001, scientific_places=2, use_compact=True",
                   "Short text of a number for the reports."),
        py::arg("x"), py::arg("decimal_places") = 2, py::arg("threshold") = 100.0,
        py::arg("scientific_threshold") = 1000000.0, py::arg("tiny_threshold") = 0.001,
        py::arg("scientific_places") = 2, py::arg("use_compact") = true);
}

}  // namespace moltra
