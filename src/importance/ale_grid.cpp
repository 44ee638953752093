#include "importance/ale_grid.hpp"

namespace moltra {

void draw_ale_grid(py::object self, py::object ALE_plot, py::object data_train,
                   py::object rel_importance, const std::string& kind_, py::object filename) {
    (void)self; (void)ALE_plot; (void)data_train; (void)rel_importance; (void)kind_; (void)filename;
}

}  // namespace moltra
