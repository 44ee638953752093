#include "module/classes.hpp"

namespace moltra {

void define_compare_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
