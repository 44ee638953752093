/*
 * Binds the marginal importance report to the estimator's Python class as varImpMarg. The
 * arguments are checked before plot is read as a flag and marginal_importance does the work.
 */
#include "importance/marginal_importance.hpp"
#include "module/validation.hpp"
#include "module/classes.hpp"

namespace moltra {

void define_importance_methods(py::dict ns) {
    def_method(
        ns, "varImpMarg",
        [](py::object self, py::object plot, py::object rnd) {
            check_arguments("ZEZAVUvezizaru.varImpMarg", {{"plot", plot}, {"rnd", rnd}});
            return marginal_importance(self, flag_value(plot), rnd);
        },
        documented("ZEZAVUvezizaru.varImpMarg"),
        py::arg("plot") = py::bool_(true), py::arg("rnd") = 2);
}

}  // namespace moltra
