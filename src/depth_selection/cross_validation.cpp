#include "module/classes.hpp"

namespace moltra {

void define_depth_selection_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
