// The deprecated alias of the estimator.
#include "module/classes.hpp"

namespace moltra {

void define_videz(py::dict ns) {
    auto init = [](py::object self, py::args args, py::kwargs kwargs) {
        G("warnings").attr("warn")(
            "VIDEZ is deprecated and it will be discontinued in version 4.0.0; use "
            "ZEZAVUvezizaru instead.",
            py::handle(PyExc_FutureWarning));
        G("ZEZAVUvezizaru").attr("__init__")(self, *args, **kwargs);
    };
    def_method(ns, "__init__", "VIDEZ", init,
               method_doc("VIDEZ", "*args, **kwargs",
                          "Deprecated alias of ZEZAVUvezizaru, to be removed in version 4.0.0."));
}

}  // namespace moltra
