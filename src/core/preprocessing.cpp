#include "module/classes.hpp"

namespace moltra {

void define_preprocessing_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
