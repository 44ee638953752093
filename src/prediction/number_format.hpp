// The reports' shared number-to-text formatter.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/helpers_kernel.hpp"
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

// The texts of two values shown side by side: as smart_round_str writes them, unless two
// different numbers would read alike ("1.9K" for 1947 and 1949); then both are written in full,
// with as many more digits as it takes to tell them apart.
std::pair<std::string, std::string> distinct_texts(double a, double b,
                                                   const NumberFormat& fmt = {});
std::pair<std::string, std::string> distinct_texts(py::handle a, py::handle b,
                                                   const NumberFormat& fmt = {});
// The same for a row of numbers: no two different ones read alike.
std::vector<std::string> distinct_texts(const std::vector<double>& values,
                                        const NumberFormat& fmt = {});
// The value as a real number; nothing for text, booleans, complex and other non-numbers.
std::optional<double> real_number(py::handle x);

// Two predictions side by side: alike when they differ only within the noise floor, else as
// distinct_texts writes them.
std::pair<std::string, std::string> prediction_texts(double a, double b, const NumberFormat& fmt,
                                                     const NoiseFloor& noise);

}  // namespace moltra
