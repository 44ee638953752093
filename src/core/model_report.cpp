#include "module/classes.hpp"

namespace moltra {

void define_model_report_methods(py::dict ns) { (void)ns; }

}  // namespace moltra
