#include "module/classes.hpp"

namespace moltra {

void define_tree_query_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
