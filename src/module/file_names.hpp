// Figure file names: a caller's `filename` is a name stamp in the working directory, never a
// path, so no argument can move a file elsewhere.
#pragma once

#include <cstddef>
#include <string>

#include "module/pyenv.hpp"

namespace moltra {

// Bytes that the longest figure name adds around a stamp ("Model-Class_Importance_plot_"
// and ".png"), so that a stamp that passes fits every figure the reports write.
constexpr std::size_t kFigureAffixBytes = 32;

// The text of `filename`: TypeError when it is not text; ValueError for a path separator,
// NUL, "." or "..", and when the stamp with `affix_bytes` more would not fit a file name.
std::string checked_stamp(py::handle filename, std::size_t affix_bytes = kFigureAffixBytes);

// The checked stamp, or today's date as year-month-day when `filename` is None.
std::string figure_stamp(py::handle filename);

}  // namespace moltra
