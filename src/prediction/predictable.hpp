// Whether one profile can be predicted at all, checked by the reports before they print.
#pragma once

#include <string>

#include "module/pyenv.hpp"

namespace moltra {

// Raises ValueError when the model of the leaf that the profile reaches uses a column whose
// value is infinite, or missing while the model holds no fill value for it: the prediction is
// then not a number, and no report on it can be true. `who` names the profile in the message;
// `x` is the profile in its own coding and `x_encoded` the same profile encoded.
void require_predictable(py::object self, py::handle x, py::handle x_encoded,
                         const std::string& who);

}  // namespace moltra
