#include "module/classes.hpp"

namespace moltra {

void define_leaf_report_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
