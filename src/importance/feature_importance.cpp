#include "module/classes.hpp"

namespace moltra {

void define_feature_importance(py::dict ns) { (void)ns; }

}  // namespace moltra
