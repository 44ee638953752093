#include "module/classes.hpp"

namespace moltra {

void define_path_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
