// Figure file names: a caller's `filename` is a name stamp in the working directory, never a
// path, so no argument can move a file elsewhere.
#pragma once

#include <string>

#include "module/pyenv.hpp"

namespace moltra {

// The text of `filename`; ValueError for a path separator, NUL, "." or "..".
std::string checked_stamp(py::handle filename);

// The checked stamp, or today's date as year-month-day when `filename` is None.
std::string figure_stamp(py::handle filename);

}  // namespace moltra
