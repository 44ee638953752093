#include "module/classes.hpp"

namespace moltra {

void define_training_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
