// Module initialisation. A hand-written entry point (rather than PYBIND11_MODULE, which turns
// every import-time error into ImportError("initialization failed")) lets the original
// exception, e.g. ModuleNotFoundError of a missing dependency, reach the importer, with the
// module left out of sys.modules.
#include <pybind11/pybind11.h>

#include <cstring>

#include "module/classes.hpp"
#include "module/documented_methods.hpp"
#include "module/pyenv.hpp"
#include "module/validation.hpp"

namespace moltra {
namespace {

// For a dotted name this returns the submodule itself: "scipy.stats" gives stats, not scipy.
py::object import_module(const char* name) {
    return py::module_::import("importlib").attr("import_module")(name);
}

// Runs one import statement of the table: `import a.b as x`, `import a.b` (binds the top
// package), or `from a import b, c [as d]`.
void run_import(py::dict ns, const char* from, std::initializer_list<const char*> names,
                std::initializer_list<const char*> bound) {
    py::object mod = import_module(from);
    // Without names the module itself is bound, under the first entry of `bound`, which therefore
    // must not be empty: ("matplotlib.pyplot", {}, {"plt"}) stores pyplot as plt.
    if (names.size() == 0) {
        ns[*bound.begin()] = mod;
        return;
    }
    // `names` and `bound` are walked in step, so they must have the same length. The pair lets an
    // import be renamed, as with celer's ElasticNetCV, stored as CelerNetCV.
    auto b = bound.begin();
    for (const char* name : names) {
        py::object value;
        if (py::hasattr(mod, name)) {
            value = mod.attr(name);
        } else {
            // `from package import submodule` imports the submodule when it is not yet loaded.
            std::string sub = std::string(from) + "." + name;
            try {
                value = import_module(sub.c_str());
            } catch (py::error_already_set& e) {
                // Other errors raised while the submodule loads go on to the importer unchanged.
                if (!e.matches(PyExc_ModuleNotFoundError)) throw;
                std::string msg = std::string("cannot import name '") + name + "' from '" + from + "'";
                PyErr_SetString(PyExc_ImportError, msg.c_str());
                // The constructor takes over the error just set, so the importer sees an
                // ImportError worded like Python's own.
                throw py::error_already_set();
            }
        }
        ns[*b++] = value;
    }
}

// inspect.signature(cls) looks for a Python-level __init__ and ignores builtin ones, so a
// class whose initialiser is a C++ function states its call signature explicitly.
void expose_init_signature(py::object cls, py::dict cns) {
    // Nothing to do for a class that inherits its initialiser or already states a signature.
    if (!cns.contains("__init__") || cns.contains("__signature__")) return;
    py::object init = cns["__init__"];
    if (!PyInstanceMethod_Check(init.ptr())) return;
    py::object inspect = py::module_::import("inspect");
    py::object sig = inspect.attr("signature")(cls.attr("__init__"));
    py::list params = py::list(sig.attr("parameters").attr("values")());
    py::list rest;
    // Starts at 1 to drop self, since a class is called without it: (self, max_depth=2) becomes
    // (max_depth=2). present_methods puts self back for __init__.
    for (size_t i = 1; i < params.size(); ++i) rest.append(params[i]);
    // Signature objects are immutable, so replace returns a new one.
    cls.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = rest);
}

// Fills the module in a fixed order: imports first, because the class bases are read from `ns`,
// then the classes and turbosolve, then the tables about arguments. An exception at any step
// leaves through PyInit_moltra, and the import fails as a whole.
void initialise(py::module_ m) {
    set_module(m);
    py::dict ns = module_dict();
    // PyEval_GetBuiltins returns a borrowed reference, so a non-owning handle is right here; the
    // dict takes a reference of its own.
    ns["__builtins__"] = py::handle(PyEval_GetBuiltins());

    py::object sys = py::module_::import("sys");
    ns["sys"] = sys;
    py::object out = sys.attr("stdout");
    // A replaced stdout, such as a notebook's stream, may have no reconfigure and is then left as
    // it is. Otherwise the encoding changes for the whole process, which lets characters such as ²
    // be printed under a narrower default encoding.
    if (py::hasattr(out, "reconfigure")) {
        out.attr("reconfigure")(py::arg("encoding") = "utf-8");
    }

    run_import(ns, "numpy", {}, {"np"});
    run_import(ns, "pandas", {}, {"pd"});
    // Imported for its side effect: loading the submodule makes it an attribute of the scipy
    // package, which the next line binds.
    import_module("scipy.linalg");
    ns["scipy"] = import_module("scipy");
    run_import(ns, "scipy.stats", {}, {"st"});
    run_import(ns, "scipy.stats", {"ttest_rel"}, {"ttest_rel"});
    run_import(ns, "scipy", {"interpolate", "sparse"}, {"interpolate", "sparse"});
    run_import(ns, "matplotlib.patches", {}, {"mpatches"});
    run_import(ns, "matplotlib.ticker", {"FuncFormatter", "ScalarFormatter"},
               {"FuncFormatter", "ScalarFormatter"});
    run_import(ns, "matplotlib.pyplot", {}, {"plt"});
    run_import(ns, "matplotlib.image", {}, {"mpimg"});
    run_import(ns, "matplotlib", {}, {"mpl"});
    run_import(ns, "matplotlib.cm", {"ScalarMappable"}, {"ScalarMappable"});
    run_import(ns, "matplotlib", {"colors"}, {"colors"});
    run_import(ns, "sklearn.model_selection", {"train_test_split", "KFold", "TimeSeriesSplit"},
               {"train_test_split", "KFold", "TimeSeriesSplit"});
    run_import(ns, "sklearn.exceptions", {"ConvergenceWarning"}, {"ConvergenceWarning"});
    run_import(ns, "sklearn.preprocessing",
               {"RobustScaler", "StandardScaler", "MinMaxScaler", "TargetEncoder"},
               {"RobustScaler", "StandardScaler", "MinMaxScaler", "TargetEncoder"});
    run_import(ns, "sklearn.base", {"BaseEstimator", "RegressorMixin", "ClassifierMixin"},
               {"BaseEstimator", "RegressorMixin", "ClassifierMixin"});
    run_import(ns, "sklearn.utils.validation", {"check_X_y", "check_array", "check_is_fitted"},
               {"check_X_y", "check_array", "check_is_fitted"});
    run_import(ns, "statsmodels.distributions.empirical_distribution", {"ECDF"}, {"ECDF"});
    run_import(ns, "statsmodels.tsa.stattools", {"adfuller", "kpss"}, {"adfuller", "kpss"});
    run_import(ns, "typing", {"List", "Dict"}, {"List", "Dict"});
    run_import(ns, "shap", {}, {"shap"});
    run_import(ns, "PyALE", {"ale"}, {"ale"});
    run_import(ns, "warnings", {"simplefilter"}, {"simplefilter"});
    run_import(ns, "pydot", {}, {"pydot"});
    run_import(ns, "shutil", {}, {"shutil"});
    run_import(ns, "time", {}, {"time"});
    run_import(ns, "datetime", {}, {"datetime"});
    run_import(ns, "logging", {}, {"logging"});
    run_import(ns, "inspect", {}, {"inspect"});
    run_import(ns, "warnings", {}, {"warnings"});
    run_import(ns, "numbers", {}, {"numbers"});
    run_import(ns, "sklearn", {"set_config"}, {"set_config"});
    run_import(ns, "celer", {"celer_path"}, {"celer_path"});
    run_import(ns, "sklearn.linear_model",
               {"enet_path", "RidgeCV", "LogisticRegression", "LogisticRegressionCV"},
               {"enet_path", "RidgeCV", "LogisticRegression", "LogisticRegressionCV"});
    // celer and scikit-learn both call their class ElasticNetCV, so the two are bound under
    // different names; with one name the second would replace the first.
    run_import(ns, "celer", {"ElasticNetCV"}, {"CelerNetCV"});
    run_import(ns, "sklearn.linear_model", {"ElasticNetCV"}, {"ScikitNetCV"});

    // Makes scikit-learn skip its test for NaN and infinity during validation. The setting
    // outlasts the import, so it also applies to the importer's own scikit-learn calls in this
    // thread.
    ns["set_config"](py::arg("assume_finite") = true);

    py::tuple no_base;
    // Builds one class: `fill` puts the methods into a dict, make_class turns it into a type, and
    // the finished class is bound in the module under its name. It is also returned, so that it
    // can serve as a base.
    auto build = [&](const char* name, py::tuple bases, void (*fill)(py::dict)) {
        py::dict cns = class_namespace(name);
        fill(cns);
        py::object cls = make_class(name, bases, cns);
        // Has to run before present_methods, which looks for this __signature__ on the class when
        // it wraps __init__.
        expose_init_signature(cls, cns);
        present_methods(cls);
        ns[name] = cls;
        return cls;
    };
    build("TargetEncoderWrapper", no_base, define_target_encoder_wrapper);
    build("FeatureImportance", no_base, define_feature_importance);
    // scikit-learn expects mixins to the left of BaseEstimator, so that the mixin's methods and
    // tags win in the method resolution order.
    build("AdaLogitCV", py::make_tuple(ns["ClassifierMixin"], ns["BaseEstimator"]),
          define_ada_logit_cv);
    ns["turbosolve"] = present_function(make_turbosolve());
    build("AdaptiveNetCV", py::make_tuple(ns["RegressorMixin"], ns["BaseEstimator"]),
          define_adaptive_net_cv);
    build("Lorix", no_base, define_lorix);
    build("Node", no_base, define_node);
    // The define functions all receive the same dict, so their methods end up in one class. The
    // lambda captures nothing, which is what allows it to convert to the plain function pointer
    // that build takes.
    py::object estimator = build("ZEZAVUvezizaru", no_base, [](py::dict cns) {
        define_estimator_core(cns);
        define_preprocessing_methods(cns);
        define_leaf_model_methods(cns);
        define_split_search_methods(cns);
        define_tree_building_methods(cns);
        define_model_report_methods(cns);
        define_r2_badge_methods(cns);
        define_training_methods(cns);
        define_prediction_methods(cns);
        define_tree_query_methods(cns);
        define_path_methods(cns);
        define_leaf_report_methods(cns);
        define_drawing_methods(cns);
        define_number_format_methods(cns);
        define_size_report_methods(cns);
        define_fold_utility_methods(cns);
        define_depth_selection_methods(cns);
        define_progressive_cv_methods(cns);
        define_progressive_driver_methods(cns);
        define_explain_methods(cns);
        define_compare_methods(cns);
        define_similarity_methods(cns);
        define_importance_methods(cns);
        define_importance_report_methods(cns);
        define_estimator_wrapper_class(cns);
    });
    // Comes after the estimator because it derives from it. The inherited methods were already
    // wrapped when the base was built, so present_methods handles just what this class defines.
    build("VIDEZ", py::make_tuple(estimator), define_videz);
    // What each public argument accepts, as data for tools and tests that walk it.
    ns["__argument_contracts__"] = contracts_as_data();
    // The defaults the bindings give, to be compared with the declared ones.
    ns["__argument_defaults__"] = bound_defaults();
}

// Static because Python keeps a pointer to the definition for as long as the module lives;
// create_extension_module fills it in.
PyModuleDef module_def;

}  // namespace
}  // namespace moltra

extern "C" PYBIND11_EXPORT PyObject* PyInit_moltra();

// The importer finds this function by its name, PyInit_ followed by the module's name. extern "C"
// keeps that name unmangled, so renaming the module means renaming this too.
extern "C" PYBIND11_EXPORT PyObject* PyInit_moltra() {
    // Sets ImportError and returns null by itself when the running Python's minor version differs
    // from the one compiled against.
    PYBIND11_CHECK_PYTHON_VERSION
    try {
        pybind11::detail::ensure_internals();
        // Our docstrings carry their own text signatures.
        pybind11::options options;
        // The setting lasts as long as `options` does, so the object has to stay in scope until
        // initialise has registered the functions.
        options.disable_function_signatures();
        auto m = pybind11::module_::create_extension_module("moltra", nullptr,
                                                            &moltra::module_def);
        moltra::initialise(m);
        // create_extension_module leaves one reference beyond the one `m` owns, so the module
        // survives the destructor of `m` and the importer takes that reference over.
        return m.ptr();
    } catch (pybind11::error_already_set& e) {
        // Hands the original Python exception back to the interpreter with its type intact; the
        // null return tells the importer to raise it. This handler stands first because
        // error_already_set also derives from std::exception.
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        // A plain C++ exception has no Python type, so its text is carried by an ImportError. No
        // C++ exception may cross into the interpreter's C code.
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
