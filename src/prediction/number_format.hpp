// The reports' shared number-to-text formatter.
#pragma once

#include <string>

#include "module/pyenv.hpp"

namespace moltra {

struct NumberFormat {
    int decimal_places = 2;
    double threshold = 100.0;
    double scientific_threshold = 1000000.0;
    double tiny_threshold = 0.001;
    int scientific_places = 2;
    bool use_compact = true;
};

// Scientific below the tiny threshold, "K"/"M"/"B" from 1,000, whole numbers from the
// threshold, fixed decimals otherwise.
std::string smart_round_str(double x, const NumberFormat& fmt = {});

// The same for any Python value: non-numbers (and booleans) give their str().
std::string smart_round_str(py::handle x, const NumberFormat& fmt = {});

}  // namespace moltra
