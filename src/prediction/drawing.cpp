#include "module/classes.hpp"

namespace moltra {

void define_drawing_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
