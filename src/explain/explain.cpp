#include "module/classes.hpp"

namespace moltra {

void define_explain_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
