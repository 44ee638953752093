#include "module/classes.hpp"

namespace moltra {

void define_lorix(py::dict ns) { (void)ns; }

}  // namespace moltra
