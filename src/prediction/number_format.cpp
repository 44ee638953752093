#include "prediction/number_format.hpp"

#include <cmath>
#include <cstdio>

#include "module/classes.hpp"

namespace moltra {

namespace {

std::string format(const char* spec, int places, double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, spec, places, x);
    return buf;
}

}  // namespace

std::string smart_round_str(double x, const NumberFormat& fmt) {
    if (std::isnan(x)) return "nan";
    if (x == 0.0) return "0";
    const double ax = std::fabs(x);
    if (ax < fmt.tiny_threshold) return format("%.*e", fmt.scientific_places, x);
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
    const bool is_number = py::isinstance(x, G("numbers").attr("Number"));
    if (!is_number || PyBool_Check(x.ptr())) return py::str(x).cast<std::string>();
    double v;
    try {
        v = py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>();
    } catch (py::error_already_set&) {
        return py::str(x).cast<std::string>();  // complex and other non-real numbers
    }
    return smart_round_str(v, fmt);
}

void define_number_format_methods(py::dict ns) {
    def_method(
        ns, "_smart_round_str",
        [](py::object, py::object x, int decimal_places, double threshold,
           double scientific_threshold, double tiny_threshold, int scientific_places,
           py::object use_compact) {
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
