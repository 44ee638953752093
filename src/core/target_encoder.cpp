#include "module/classes.hpp"

namespace moltra {

void define_target_encoder_wrapper(py::dict ns) { (void)ns; }

}  // namespace moltra
