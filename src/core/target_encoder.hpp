// The target encoder's text form of categorical values, shared with the reports that name the
// categories of a group.
#pragma once

#include "module/pyenv.hpp"

namespace moltra {

// The one text form of a categorical value, used alike when fitting and when encoding: missing
// values (NaN, None, pd.NA) are "NaN", the mark training gives missing categories; numbers are
// written by value, so 1, 1.0 and np.int64(1) are all "1" and 2.5 is "2.5"; text stays as it is.
// Returns a one-dimensional object array of str.
py::object category_texts(py::handle values);

}  // namespace moltra
