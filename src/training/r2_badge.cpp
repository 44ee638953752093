/*
 * Turns an R² value into an emoji badge, for C++ callers and as a Python method.
 */
#include "training/r2_badge.hpp"

#include "module/classes.hpp"

namespace moltra {

std::string r2_badge(double r2) {
    // Bounds descend and are inclusive, so 0.8 fails here and matches the next test.
    if (r2 >= 0.95) return "\U0001F3C6";
    if (r2 >= 0.8) return "\u2B50";
    if (r2 >= 0.67) return "\U0001F44D";
    if (r2 >= 0.5) return "\u2139\uFE0F";
    if (r2 >= 0.1) return "\u26A0\uFE0F";
    if (r2 >= 0.0) return "\U0001F6A8";
    // Negative values land here, and so does NaN, which fails every comparison above.
    return "\U0001F6A8\u2757";
}

void define_r2_badge_methods(py::dict ns) {
    def_method(
        ns, "_get_r2_emoji", [](py::object, double r2_value) { return r2_badge(r2_value); },
        method_doc("_get_r2_emoji", "r2_value", "Badge for an R\u00b2 value."),
        py::arg("r2_value"));
}

}  // namespace moltra
