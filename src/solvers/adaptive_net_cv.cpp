#include "module/classes.hpp"

namespace moltra {

void define_adaptive_net_cv(py::dict ns) { (void)ns; }

}  // namespace moltra
