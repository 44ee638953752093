#include "module/classes.hpp"

namespace moltra {

void define_prediction_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
