/*
 * Connects the numeric kernels to Python: it builds option-storing initialisers, converts between
 * NumPy and Eigen, reaches scikit-learn's validators and silences convergence warnings for a
 * scope. Arrays come in as C-ordered doubles, are mapped without a copy for the computation and go
 * out as new arrays. The functions touch Python objects, so callers must hold the interpreter
 * lock; the column weighting gives it up just for its loop.
 */
#include "solvers/adaptive_support.hpp"

#include "module/validation.hpp"

#include "solvers/adaptive_kernel.hpp"

#include <cstring>

namespace moltra {

using namespace pybind11::literals;

void define_option_init(py::dict ns, const char* class_name, std::vector<OptionSpec> options) {
    // The initialiser outlives this call, so it owns copies of the class name and the options.
    // Each OptionSpec still holds a bare name pointer, which must stay valid as long, as a string
    // literal does.
    const std::string name(class_name);
    auto init = [options, name](py::args args, py::kwargs kwargs) {
        if (args.size() < 1) throw py::type_error(name + ".__init__ needs self");
        py::object self = args[0];
        // args[0] is self, so positional option i sits at args[i + 1].
        const size_t given = args.size() - 1;
        if (given > options.size()) {
            throw py::type_error(name + "() takes at most " + std::to_string(options.size()) +
                                 " arguments (" + std::to_string(given) + " given)");
        }
        // Unknown keywords are refused before the first attribute is set.
        for (auto item : kwargs) {
            bool known = false;
            for (const auto& o : options) known = known || py::str(item.first).equal(py::str(o.name));
            if (!known) {
                throw py::type_error(name + "() got an unexpected keyword argument '" +
                                     py::str(item.first).cast<std::string>() + "'");
            }
        }
        // With options a and b and the call (self, 5), a takes 5 and b takes its keyword or its
        // default. Defaults are stored by reference, so instances share the same default object.
        for (size_t i = 0; i < options.size(); ++i) {
            py::str key(options[i].name);
            py::object value = options[i].default_value;
            if (i < given) {
                if (kwargs.contains(key)) {
                    throw py::type_error(name + "() got multiple values for argument '" +
                                         options[i].name + "'");
                }
                value = args[i + 1];
            } else if (kwargs.contains(key)) {
                value = kwargs[key];
            }
            py::setattr(self, key, value);
        }
    };
    def_method(ns, "__init__", class_name, init, documented(name + ".__init__"));

    // The true defaults, which a text signature cannot carry (its parser reads a one-element
    // tuple as its element): scikit-learn compares the options with the defaults of the
    // signature of __init__, which the module takes from this one.
    py::object inspect = G("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list sig_params;
    for (const auto& o : options) {
        record_bound_default(name + ".__init__", o.name, o.default_value);
        sig_params.append(parameter(o.name, parameter.attr("POSITIONAL_OR_KEYWORD"),
                                    py::arg("default") = o.default_value));
    }
    // The parameters leave out self, as the signature describes a call of the class.
    ns["__signature__"] = inspect.attr("Signature")(sig_params);
    ns["__doc__"] = described(name + ".__init__");
}

IgnoreConvergenceWarnings::IgnoreConvergenceWarnings() {
    py::object warnings = G("warnings");
    context_ = warnings.attr("catch_warnings")();
    context_.attr("__enter__")();
    // A destructor does not run for an object whose constructor throws, so the warnings context
    // has to be closed here by hand.
    try {
        warnings.attr("filterwarnings")("ignore", py::arg("category") = G("ConvergenceWarning"));
    } catch (...) {
        context_.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// An exception leaving a destructor would end the process, hence the catch.
IgnoreConvergenceWarnings::~IgnoreConvergenceWarnings() {
    try {
        context_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set&) {
        // Restoring the filters cannot fail in practice; never let it mask the fit's own error.
    }
}

// values must hold as many doubles as the product of shape, in row-major order. They are copied,
// so the source may be a local buffer.
py::array_t<double> new_array(const double* values, std::vector<py::ssize_t> shape) {
    py::array_t<double> out(shape);
    std::memcpy(out.mutable_data(), values, sizeof(double) * static_cast<size_t>(out.size()));
    return out;
}

// An array of several dimensions is flattened in row-major order. The result owns its data and so
// outlives the temporary array.
Eigen::VectorXd to_vector(py::handle a) {
    auto arr = CArray::ensure(a);
    return Eigen::Map<const Eigen::VectorXd>(arr.data(), arr.size());
}

py::array_t<double> weigh_columns(py::handle A_obj, const Eigen::VectorXd& w, bool divide) {
    auto A = CArray::ensure(A_obj);
    // Checked before mapping, because the kernel reads w[j] for each column without testing its
    // length.
    if (A.ndim() != 2 || A.shape(1) != static_cast<py::ssize_t>(w.size())) {
        throw py::value_error("weights do not match the number of columns");
    }
    const auto rows = A.shape(0), cols = A.shape(1);
    RowMatrix out;
    {
        ConstRowMap Am(A.data(), rows, cols);
        ConstVecMap wm(w.data(), cols);
        py::gil_scoped_release nogil;
        out = weight_columns(Am, wm, divide);
    }
    // The copy takes the elements in memory order, so RowMatrix has to store them row by row.
    return new_array(out.data(), {rows, cols});
}

// Returns one of the two arguments itself, and a when they are equal.
py::object py_min(py::handle a, py::handle b) {
    return py::module_::import("builtins").attr("min")(a, b);
}

// scikit-learn's own checks of the feature names and of the width of X, so that the solvers
// refuse another column order exactly as scikit-learn's estimators do (not names of the
// module's namespace).
py::object sklearn_check(const char* name) {
    // Python caches imported modules, so repeated lookups cost little.
    return py::module_::import("sklearn.utils.validation").attr(name);
}

void record_feature_names(py::handle self, py::handle X) {
    sklearn_check("_check_feature_names")(self, X, "reset"_a = true);
}

void check_feature_names(py::handle self, py::handle X) {
    sklearn_check("_check_feature_names")(self, X, "reset"_a = false);
}

py::object checked_rows(py::handle self, py::handle X, bool width) {
    // Names come first, on the caller's own object: check_array returns an array without them.
    check_feature_names(self, X);
    py::object rows = G("check_array")(X);
    if (width) sklearn_check("_check_n_features")(self, rows, "reset"_a = false);
    return rows;
}

bool is_integral(py::handle value) {
    // NumPy integers and Python bools pass as well, as both are registered as Integral.
    return py::isinstance(value, G("numbers").attr("Integral"));
}

}  // namespace moltra
