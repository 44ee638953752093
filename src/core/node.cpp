#include "module/classes.hpp"

namespace moltra {

void define_node(py::dict ns) { (void)ns; }

}  // namespace moltra
