#include "module/classes.hpp"

namespace moltra {

void define_estimator_wrapper_class(py::dict ns) { (void)ns; }

}  // namespace moltra
