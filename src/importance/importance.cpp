#include "module/classes.hpp"

namespace moltra {

void define_importance_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
