#include "module/classes.hpp"

namespace moltra {

void define_split_search_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
