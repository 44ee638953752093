// The estimator's constructor, its text form and the small shared methods.
#include "core/helpers.hpp"
#include "core/leaf_stats.hpp"
#include "module/classes.hpp"
#include "module/validation.hpp"

namespace moltra {

namespace {

// The constructor copies this onto each instance as __version__, so an object carries the version
// it was built with.
constexpr const char* kVersion = "3.1.3";


bool is_text(py::handle v) { return py::isinstance<py::str>(v); }

// "auto" in any letter case, as the option's declaration reads it.
bool is_auto(py::handle v) {
    // The type test comes first, so lower() is never looked up on None, a number or a list. "AUTO"
    // and "Auto" both match; " auto" with a space does not.
    return is_text(v) && py::str(v.attr("lower")()).cast<std::string>() == "auto";
}

// Words are stored lower-cased; any other value is stored as given, for fit to refuse.
py::object lower(py::handle v) {
    if (is_text(v)) return v.attr("lower")();
    return py::reinterpret_borrow<py::object>(v);
}

// Texts and single numbers are kept; a list or array is copied so that the caller's later
// changes do not reach the estimator.
py::object stored_trunc_list(py::handle v) {
    // The number test must come before the look for a copy method, because NumPy scalars have one
    // too and are to be kept as given.
    if (is_text(v) || py::isinstance(v, G("numbers").attr("Number"))) {
        return py::reinterpret_borrow<py::object>(v);
    }
    // None and tuples have no copy method and are stored as they are. For a list, copy() is
    // shallow: the caller's later appends stay outside, but nested objects remain shared.
    if (!py::hasattr(v, "copy")) return py::reinterpret_borrow<py::object>(v);
    return v.attr("copy")();
}

// Parameter names of the constructor of the object's class: the first class in the MRO
// whose constructor names its parameters (an alias that only forwards *args/**kwargs shows
// the options it forwards to).
std::vector<std::string> constructor_parameters(py::handle self) {
    // Walks the MRO from the object's own class upwards and returns the names from the first
    // signature with a real parameter. If no class has one, the first signature that could be read
    // is the answer, and the list is empty if none could.
    py::object inspect = G("inspect");
    py::object param_cls = inspect.attr("Parameter");
    py::object var_pos = param_cls.attr("VAR_POSITIONAL");
    py::object var_kw = param_cls.attr("VAR_KEYWORD");
    std::vector<std::string> fallback;
    bool have_fallback = false;
    for (auto cls : py::type::handle_of(self).attr("__mro__")) {
        py::dict cdict = cls.attr("__dict__");
        // Looks only at what the class itself defines. An inherited constructor is met later, at
        // the class that owns it, so none is read twice.
        if (!cdict.contains("__init__")) continue;
        // Binding the raw function to the object makes inspect drop the leading self, which would
        // otherwise be listed as an option.
        py::object bound = py::object(cdict["__init__"]).attr("__get__")(self, cls);
        py::object sig;
        try {
            sig = inspect.attr("signature")(bound);
        } catch (py::error_already_set&) {
            // A constructor whose signature Python cannot give is passed over, and the search goes
            // on with the next class.
            continue;
        }
        std::vector<std::string> names;
        bool only_catch_alls = true;
        for (auto item : sig.attr("parameters").attr("values")()) {
            names.push_back(item.attr("name").cast<std::string>());
            py::object kind = item.attr("kind");
            // One parameter of another kind is enough: (a, **kwargs) counts as naming its options.
            // A constructor with no parameters beyond self leaves the flag true, so the walk
            // continues past it.
            if (!kind.equal(var_pos) && !kind.equal(var_kw)) only_catch_alls = false;
        }
        if (!have_fallback) {
            fallback = names;
            have_fallback = true;
        }
        if (!only_catch_alls) return names;
    }
    return fallback;
}

// Writes the stored values, not the arguments passed: with all defaults the text holds
// truncGlobal=False, psi=1 and CV='pro', because the constructor has already replaced "auto" and
// lower-cased the words.
std::string text_form(py::object self) {
    py::object format = py::module_::import("builtins").attr("format");
    std::string out = py::type::handle_of(self).attr("__name__").cast<std::string>() + "(";
    bool first = true;
    for (const std::string& name : constructor_parameters(self)) {
        // An option that is not set as an attribute is written as None instead of making repr()
        // raise.
        py::object value = py::getattr(self, name.c_str(), py::none());
        // Text gets plain single quotes around it without escaping. Other values go through
        // format() with an empty specification, which for numbers, None and lists gives the same
        // as str().
        std::string written = is_text(value) ? "'" + value.cast<std::string>() + "'"
                                             : format(value, "").cast<std::string>();
        if (!first) out += ", ";
        out += name + "=" + written;
        first = false;
    }
    return out + ")";
}

}  // namespace

// Fills the class namespace with the constructor and thin wrappers: each lambda takes self first,
// as a Python method does, and hands its work to a shared helper.
void define_estimator_core(py::dict ns) {
    // Stores options without checking them, which is left to fit; only "auto" for truncGlobal and
    // psi is settled here, as False and 1. The results of training are then set to empty values,
    // so that reading them before a fit finds None and not a missing attribute. The wrapper object
    // is created last, when the estimator handed to it has its other attributes in place.
    auto init = [](py::object self, py::object min_samples_split, py::object max_depth,
                   py::object stoppingR2, py::object model_in_leaves, py::object l1_ratio,
                   py::object relax, py::object min_samples_trunc, py::object trunc_list,
                   py::object truncGlobal, py::object psi, py::object scaling,
                   py::object NA_method, py::object n_alphas, py::object n_foldsEN,
                   py::object seEN, py::object EN_tol, py::object MDL_leaves, py::object gamma,
                   py::object CV, py::object n_folds, py::object seDepth, py::object depth_list,
                   py::object TS, py::object verboseCV) {
        // Each option's attribute must have the same name as its py::arg below, since text_form
        // looks values up by parameter name and a mismatch would print None.
        auto set = [&](const char* name, py::handle value) { py::setattr(self, name, value); };
        set("min_samples_split", min_samples_split);
        set("max_depth", max_depth);
        set("stoppingR2", stoppingR2);
        set("model_in_leaves", lower(model_in_leaves));
        set("l1_ratio", l1_ratio);
        set("relax", relax);
        set("min_samples_trunc", min_samples_trunc);
        set("trunc_list", stored_trunc_list(trunc_list));
        set("truncGlobal", is_auto(truncGlobal) ? py::object(py::bool_(false)) : truncGlobal);
        set("psi", is_auto(psi) ? py::object(py::int_(1)) : psi);
        set("scaling", lower(scaling));
        set("NA_method", NA_method);
        set("n_alphas", n_alphas);
        set("n_foldsEN", n_foldsEN);
        set("seEN", seEN);
        set("EN_tol", EN_tol);
        set("MDL_leaves", MDL_leaves);
        set("gamma", gamma);
        set("CV", lower(CV));
        set("n_folds", n_folds);
        set("seDepth", seDepth);
        set("depth_list", depth_list);
        set("TS", TS);
        set("verboseCV", verboseCV);

        set("seed", py::int_(kRandomSeed));
        set("root", py::none());
        set("YLB_root", py::none());
        set("YUB_root", py::none());
        set("colnamesX", py::none());
        set("nameY", py::none());
        set("stat_vals", py::none());
        set("catvar", py::none());
        set("summary", py::dict());
        set("trunc", py::int_(3));
        set("R2_CV_Avg", py::none());
        set("__version__", py::str(kVersion));
        set("ale_wrapper", self.attr("_ZezavUvezizaruWrapper")(self));
    };
    ns["__doc__"] = described("ZEZAVUvezizaru.__init__");
    // pybind11 pairs these names and defaults with the lambda's parameters by position, so a new
    // option has to be inserted at the same place in both lists. The defaults are converted to
    // Python objects once, at registration, and shared by later calls; all of them are immutable.
    def_method(ns, "__init__", "ZEZAVUvezizaru", init,
               documented("ZEZAVUvezizaru.__init__"),
               py::arg("min_samples_split") = 6, py::arg("max_depth") = py::none(),
               py::arg("stoppingR2") = 0.95, py::arg("model_in_leaves") = "lorix",
               py::arg("l1_ratio") = 0.99, py::arg("relax") = true,
               py::arg("min_samples_trunc") = 20, py::arg("trunc_list") = "auto",
               py::arg("truncGlobal") = "auto", py::arg("psi") = "auto",
               py::arg("scaling") = "robs", py::arg("NA_method") = "median",
               py::arg("n_alphas") = 50, py::arg("n_foldsEN") = 5, py::arg("seEN") = 1,
               py::arg("EN_tol") = "auto", py::arg("MDL_leaves") = true,
               py::arg("gamma") = "cv", py::arg("CV") = "Pro", py::arg("n_folds") = "auto",
               py::arg("seDepth") = 0.5, py::arg("depth_list") = "auto",
               py::arg("TS") = false, py::arg("verboseCV") = 1);

    def_method(ns, "__repr__", [](py::object self) { return text_form(self); },
               method_doc("__repr__", "", "The options as name=value in signature order."));

    def_method(ns, "_SSE",
               [](py::object, py::object y, py::object y_hat) { return sse(y, y_hat); },
               method_doc("_SSE", "y, y_hat", "Sum of squared differences of y and y_hat."),
               py::arg("y"), py::arg("y_hat"));
    def_method(ns, "_get_names", [](py::object, py::object names) { return get_names(names); },
               method_doc("_get_names", "names", "A new list of the names, by position."),
               py::arg("names"));
    // rnd stays a Python object so that None can reach Python's round(), where it asks for a whole
    // number.
    def_method(ns, "_get_smart_time",
               [](py::object, py::object secs, py::object rnd) {
                   return get_smart_time(secs, rnd);
               },
               method_doc("_get_smart_time", "secs_elapsed, rnd=2", "Elapsed time as text."),
               py::arg("secs_elapsed"), py::arg("rnd") = 2);
    // digits is a C++ int, so pybind11 itself raises TypeError for None or a text before the
    // helper runs.
    def_method(ns, "_precision_round",
               [](py::object, py::object number, int digits) {
                   return precision_round(number, digits);
               },
               method_doc("_precision_round", "number, digits=3",
                          "number rounded to digits + 1 significant digits."),
               py::arg("number"), py::arg("digits") = 3);

    def_method(ns, "_get_leaf_sigmas", [](py::object, py::object Y) { return get_leaf_sigmas(Y); },
               method_doc("_get_leaf_sigmas", "Y",
                          "(sigma_YL, sigma_YH, Ymin, Ymax) of the targets Y."),
               py::arg("Y"));
    def_method(ns, "_non_constant_cols",
               [](py::object, py::object X) { return non_constant_cols(X); },
               method_doc("_non_constant_cols", "X", "Positions of the columns of X that vary."),
               py::arg("X"));
    // Depends on the estimator's state, unlike the wrappers from _SSE to _non_constant_cols:
    // colnamesX is None after construction and must have been set before this is called.
    def_method(ns, "_get_topcorfeat",
               [](py::object self, py::object ds) {
                   return get_topcorfeat(self.attr("colnamesX"), ds);
               },
               method_doc("_get_topcorfeat", "dataset_noNAs",
                          "(name, correlation) of the feature most correlated with the target."),
               py::arg("dataset_noNAs"));
}

}  // namespace moltra
