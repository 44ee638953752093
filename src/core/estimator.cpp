#include "module/classes.hpp"

namespace moltra {

void define_estimator_core(py::dict ns) { (void)ns; }

}  // namespace moltra
