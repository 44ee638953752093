#include "module/classes.hpp"

namespace moltra {

void define_tree_building_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
