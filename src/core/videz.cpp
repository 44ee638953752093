// The deprecated alias of the estimator.
#include "module/classes.hpp"

namespace moltra {

void define_videz(py::dict ns) {
    auto init = [](py::object self, py::args args, py::kwargs kwargs) {
        // The constructor runs in C++ and has no frame of its own, so level 1 is the frame
        // that constructs the alias: the caller's line, as stacklevel=2 gives from a Python
        // constructor (and the default filter shows the warning once per such line).
        G("warnings").attr("warn")(
            "VIDEZ is deprecated and it will be discontinued in version 4.0.0; use "
            "ZEZAVUvezizaru instead.",
            py::handle(PyExc_FutureWarning), py::arg("stacklevel") = 1);
        G("ZEZAVUvezizaru").attr("__init__")(self, *args, **kwargs);
    };
    def_method(ns, "__init__", "VIDEZ", init,
               method_doc("VIDEZ", "*args, **kwargs",
                          "Deprecated alias of ZEZAVUvezizaru, to be removed in version 4.0.0."));
}

}  // namespace moltra
