// The adapter that presents the estimator to the ALE library as a regressor whose predict
// takes a data frame.
#include "module/classes.hpp"

namespace moltra {

// Builds a plain Python class without bases: the methods go into its own namespace first, then the
// finished class is placed in the estimator's.
void define_estimator_wrapper_class(py::dict ns) {
    const char* qualname = "ZEZAVUvezizaru._ZezavUvezizaruWrapper";
    py::dict wns = class_namespace("_ZezavUvezizaruWrapper", qualname);
    def_method(wns, "__init__", "_ZezavUvezizaruWrapper",
               [](py::object self, py::object outer) {
                   // This is a reference, not a copy: it keeps the estimator alive, and
                   // predictions use its state at the time of the call.
                   py::setattr(self, "outer_videz_instance", outer);
               },
               method_doc("_ZezavUvezizaruWrapper", "outer_videz_instance",
                          "Adapter for the ALE library around a fitted estimator."),
               py::arg("outer_videz_instance"));
    def_method(wns, "predict",
               [](py::object self, py::object X_df) {
                   // The frame and the result pass through unchanged, so any input checks are
                   // those of _predict2.
                   return self.attr("outer_videz_instance").attr("_predict2")(X_df);
               },
               method_doc("predict", "X_df", "The estimator's batch predictions for X_df."),
               py::arg("X_df"));
    ns["_ZezavUvezizaruWrapper"] = make_class("_ZezavUvezizaruWrapper", py::tuple(), wns, qualname);
}

}  // namespace moltra
