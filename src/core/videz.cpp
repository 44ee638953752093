#include "module/classes.hpp"

namespace moltra {

void define_videz(py::dict ns) { (void)ns; }

}  // namespace moltra
