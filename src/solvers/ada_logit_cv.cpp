#include "module/classes.hpp"

namespace moltra {

void define_ada_logit_cv(py::dict ns) { (void)ns; }

}  // namespace moltra
