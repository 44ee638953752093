#include "importance/marginal_importance.hpp"
#include "module/classes.hpp"

namespace moltra {

void define_importance_methods(py::dict ns) {
    def_method(
        ns, "varImpMarg",
        [](py::object self, py::object plot, py::object rnd) {
            return marginal_importance(self, py::bool_(plot).cast<bool>(), rnd);
        },
        method_doc("varImpMarg", "plot=True, rnd=2",
                   "Marginal importance of every feature: its absolute correlation with the "
                   "training target (Pearson's for a single linear model, Kendall's tau-b for a "
                   "tree) as a share of the total, sorted from the largest down and rounded to "
                   "rnd decimals. With plot, shows a bar chart of the ten largest shares."),
        py::arg("plot") = py::bool_(true), py::arg("rnd") = 2);
}

}  // namespace moltra
