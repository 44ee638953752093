/*
 * Replaces categorical columns by floats, using one scikit-learn TargetEncoder per column, and
 * binds the construction, fitting and transforming steps as Python methods. Fitting records each
 * column's position, turns its values into texts, fits the encoder on them and keeps a table of
 * categories and encodings. Transforming finds the columns by those positions, so arrays and
 * single rows work as well as frames, but the column order must match the fitted table. Both steps
 * build their texts with the same function; otherwise a value seen in fitting could look like an
 * unknown category later.
 */
#include "core/target_encoder.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "core/helpers_kernel.hpp"
#include "module/classes.hpp"

namespace moltra {

namespace {

// A method whose parameters carry annotations. pybind11's functions are built-ins, which hold
// no `__annotations__` or `__signature__`, so the bound function is wrapped in a small
// descriptor with its own attribute dictionary that binds like a Python function.
struct AnnotatedMethod {
    py::object func;
};

// Looked up once and then held for good: the released reference is never dropped, so no static
// destructor touches Python after the interpreter has ended.
py::handle method_type() {
    static py::handle mt = py::object(py::module_::import("types").attr("MethodType")).release();
    return mt;
}

// Runs for each annotated method, but pybind11 refuses to register a type twice, hence the flag.
void register_annotated_method() {
    static bool done = false;
    if (done) return;
    done = true;
    // A throwaway scope: the class becomes an attribute of this namespace and not of the module,
    // while pybind11 takes the class's module name from __name__.
    py::object scope = py::module_::import("types").attr("SimpleNamespace")();
    scope.attr("__name__") = py::str("moltra");
    // dynamic_attr gives instances the dictionary that annotate writes to; without it setting
    // __signature__ would fail.
    py::class_<AnnotatedMethod>(scope, "annotated_method", py::dynamic_attr(), py::module_local())
        .def(
            "__get__",
            [](py::object self, py::object obj, py::object type) -> py::object {
                (void)type;
                // Access through the class passes None as the object and gets the wrapper itself,
                // with its annotations readable. Access through an instance gets a bound method
                // that supplies the instance as first argument.
                if (obj.is_none()) return self;
                return method_type()(self, obj);
            },
            py::arg("obj"), py::arg("type") = py::none())
        .def("__call__", [](const AnnotatedMethod& m, py::args args, py::kwargs kwargs) {
            return m.func(*args, **kwargs);
        });
}

// Wraps the method `name` already bound in `ns` and gives it `annotations` (name -> type).
void annotate(py::dict ns, const char* name, py::dict annotations) {
    // The method must already be in ns. Its signature is read with inspect, which raises
    // ValueError for a built-in that offers none.
    register_annotated_method();
    py::object func = ns[name];
    py::object wrapped = py::cast(AnnotatedMethod{func});
    py::object inspect = G("inspect");
    py::object sig = inspect.attr("signature")(func);
    py::list params;
    for (py::handle prm : sig.attr("parameters").attr("values")()) {
        py::object pname = prm.attr("name");
        // Parameter and Signature objects are immutable, so replace makes changed copies.
        // Parameters without an entry, such as self, are kept as they are.
        if (annotations.contains(pname)) {
            params.append(prm.attr("replace")(py::arg("annotation") = annotations[pname]));
        } else {
            params.append(prm);
        }
    }
    wrapped.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = params);
    wrapped.attr("__annotations__") = annotations;
    wrapped.attr("__name__") = func.attr("__name__");
    // The class name is fixed here, so this helper fits methods of that one class only.
    wrapped.attr("__qualname__") = py::str(std::string("TargetEncoderWrapper.") +
                                           py::str(func.attr("__name__")).cast<std::string>());
    wrapped.attr("__doc__") = func.attr("__doc__");
    wrapped.attr("__module__") = py::str("moltra");
    ns[name] = wrapped;
}

// Gives 3.0 as "3", 2.5 as "2.5" and NaN as "NaN". Infinity equals its own floor, so the finite
// test is what keeps it from the integer conversion, which would raise; it becomes "inf".
py::object float_text(double v) {
    if (std::isnan(v)) return py::str("NaN");
    // A whole number reads the same whether its column was stored as integers or as floats.
    if (std::isfinite(v) && v == std::floor(v)) {
        // PyLong_FromDouble returns a new reference, so it is taken over without another
        // increment.
        return py::str(py::reinterpret_steal<py::object>(PyLong_FromDouble(v)));
    }
    return py::str(py::float_(v));
}

}  // namespace

// Returns a flat object array with one text per value, in input order. Float and integer arrays
// take the short way over distinct values; the rest, booleans included, are converted one by one.
py::object category_texts(py::handle values) {
    py::object np = G("np");
    py::object arr = np.attr("ravel")(np.attr("asarray")(values));
    const char kind = arr.attr("dtype").cast<py::dtype>().kind();
    const auto n = arr.attr("size").cast<py::ssize_t>();

    if (kind == 'f' || kind == 'i' || kind == 'u') {
        // Numeric columns: format each distinct value once.
        py::tuple uq = np.attr("unique")(arr, py::arg("return_inverse") = true);
        using F = py::array_t<double, py::array::c_style | py::array::forcecast>;
        F uniq = F::ensure(uq[0]);
        py::list texts;
        for (py::ssize_t i = 0; i < uniq.size(); ++i) {
            if (kind == 'f') {
                texts.append(float_text(uniq.data()[i]));
            } else {
                // Integers are read from the original distinct values and not from the double
                // copy, which would turn 9007199254740993 into 9007199254740992 and merge two
                // categories.
                texts.append(py::str(py::object(uq[0])[py::int_(i)].attr("item")()));
            }
        }
        py::object table = np.attr("array")(texts, py::arg("dtype") = py::module_::import("builtins").attr("object"));
        if (texts.size() == 0) return np.attr("empty")(0, py::arg("dtype") = table.attr("dtype"));
        // The inverse index spreads the texts back over the rows: 2.0, 1.5, 2.0 has distinct
        // values 1.5, 2.0 and inverse 1, 0, 1, giving "2", "1.5", "2".
        return table[np.attr("ravel")(uq[1])];
    }

    py::object obj = arr.attr("astype")(py::module_::import("builtins").attr("object"));
    py::object mask = G("pd").attr("isna")(obj);
    auto m = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask);
    if (!m) throw py::error_already_set();
    py::object np_integer = np.attr("integer");
    py::object np_floating = np.attr("floating");
    py::list out;
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object v = obj[py::int_(i)];
        // Tested first, so None, NaN and NaT all share one category, the same text that float_text
        // gives.
        if (m.data()[i]) {
            out.append(py::str("NaN"));
        } else if (PyUnicode_Check(v.ptr())) {
            // Strings pass unchanged, so the text "3" and the number 3 fall into the same
            // category.
            out.append(v);
        } else if (PyBool_Check(v.ptr())) {
            // Has to come before the integer test: a Python bool is also an int and would
            // otherwise read "1" instead of "True".
            out.append(py::str(v));
        } else if (PyLong_Check(v.ptr()) || py::isinstance(v, np_integer)) {
            out.append(py::str(py::int_(v)));
        } else if (PyFloat_Check(v.ptr()) || py::isinstance(v, np_floating)) {
            out.append(float_text(py::float_(v).cast<double>()));
        } else {
            out.append(py::str(v));
        }
    }
    py::object res = np.attr("empty")(n, py::arg("dtype") = py::module_::import("builtins").attr("object"));
    for (py::ssize_t i = 0; i < n; ++i) res[py::int_(i)] = out[static_cast<size_t>(i)];
    return res;
}

namespace {

// A one-column frame of category texts under the column's own label.
py::object text_frame(py::handle label, py::handle values) {
    // Keeping the label gives the encoder the same column name in fitting and in transforming.
    py::dict data;
    data[label] = category_texts(values);
    return G("pd").attr("DataFrame")(data);
}

}  // namespace

void define_target_encoder_wrapper(py::dict ns) {
    def_method(
        ns, "__init__", "TargetEncoderWrapper",
        [](py::object self, py::object cat_cols) {
            self.attr("cat_cols") = cat_cols;
            self.attr("cat_col_indices") = py::dict();
            py::object warnings = G("warnings");
            // The context manager is driven by hand, so both the normal path and the catch block
            // must call __exit__; otherwise the warning filter would stay changed for the whole
            // process.
            py::object guard = warnings.attr("catch_warnings")();
            guard.attr("__enter__")();
            py::dict encoders;
            try {
                warnings.attr("simplefilter")("ignore", py::module_::import("builtins").attr("FutureWarning"));
                for (py::handle col : cat_cols) {
                    // The fixed seed makes the encoder's cross-fitting folds repeatable.
                    encoders[col] = G("TargetEncoder")(
                        py::arg("target_type") = "continuous", py::arg("smooth") = "auto",
                        py::arg("cv") = 5, py::arg("random_state") = kRandomSeed);
                }
            } catch (...) {
                guard.attr("__exit__")(py::none(), py::none(), py::none());
                throw;
            }
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            self.attr("encoders") = encoders;
            self.attr("encoding_tables") = py::dict();
        },
        method_doc("TargetEncoderWrapper", "cat_cols",
                   "One target encoder per categorical column."),
        py::arg("cat_cols"));

    def_method(
        ns, "fit",
        [](py::object self, py::object X_train, py::object y_train) {
            // These are the dictionaries held by self, not copies, so the writes below change the
            // estimator. Fitting again overwrites each column's entries.
            py::dict indices = self.attr("cat_col_indices");
            py::dict encoders = self.attr("encoders");
            py::dict tables = self.attr("encoding_tables");
            py::object columns = X_train.attr("columns");
            for (py::handle col : self.attr("cat_cols")) {
                indices[col] = columns.attr("get_loc")(col);
                py::object frame = text_frame(col, X_train[col].attr("to_numpy")());
                py::object enc = encoders[col];
                // Called for the fitted state alone; the cross-fitted values it returns are
                // dropped.
                enc.attr("fit_transform")(frame, y_train);
                py::dict table;
                // Each encoder sees a single column, so its categories and encodings are at index
                // 0.
                table["Original Value"] = enc.attr("categories_")[py::int_(0)];
                table["Encoded Value"] = enc.attr("encodings_")[py::int_(0)];
                tables[col] = G("pd").attr("DataFrame")(table);
            }
            return self;
        },
        method_doc("fit", "X_train, y_train",
                   "Fit each column's encoder on the column's text form against the target."),
        py::arg("X_train"), py::arg("y_train"));

    def_method(
        ns, "transform",
        [](py::object self, py::object X) -> py::object {
            py::object np = G("np");
            py::object pd = G("pd");
            py::object builtins_object = py::module_::import("builtins").attr("object");
            const bool is_frame = py::isinstance(X, pd.attr("DataFrame"));
            // Works on a copy, since encoded values are written in place and the caller's data
            // must stay unchanged.
            py::object work = is_frame ? X.attr("to_numpy")(py::arg("copy") = true)
                                       : np.attr("array")(X, py::arg("copy") = true);
            const int ndim = work.attr("ndim").cast<int>();
            // A flat input counts as one row and is flattened again on return.
            const bool one_row = !is_frame && ndim <= 1;
            if (one_row) work = work.attr("reshape")(1, -1);
            if (work.attr("ndim").cast<int>() != 2) {
                throw py::value_error("X must be a table, a row or a batch of rows");
            }
            py::list cat_cols(self.attr("cat_cols"));
            const char kind = work.attr("dtype").cast<py::dtype>().kind();
            // Encoded values are floats; a text array would keep them as text.
            if (cat_cols.size() > 0 && kind != 'f' && kind != 'O') {
                // An integer array has to change as well: writing 0.7 into it would store 0.
                work = work.attr("astype")(builtins_object);
            }
            py::dict indices = self.attr("cat_col_indices");
            py::dict encoders = self.attr("encoders");
            const py::slice all{py::none(), py::none(), py::none()};
            for (py::handle col : cat_cols) {
                py::object enc = encoders[col];
                // A missing position means the column was not fitted; the check then raises
                // scikit-learn's not-fitted error before the lookup below can fail with a
                // KeyError.
                if (!indices.contains(col)) G("check_is_fitted")(enc);
                py::object j = indices[col];
                py::object column = work[py::make_tuple(all, j)];
                // A category not met in fitting gets the encoder's overall target mean.
                py::object encoded = enc.attr("transform")(text_frame(col, column));
                work[py::make_tuple(all, j)] =
                    np.attr("ravel")(encoded).attr("astype")(np.attr("float64"));
            }
            // The other columns must be numeric by now: a text that is no number raises here.
            py::object out = work.attr("astype")(np.attr("float64"));
            if (is_frame) {
                return pd.attr("DataFrame")(out, py::arg("index") = X.attr("index"),
                                            py::arg("columns") = X.attr("columns"));
            }
            if (one_row) return np.attr("ravel")(out);
            return out;
        },
        method_doc("transform", "X", "Encode the categorical columns of X by position."),
        py::arg("X"));

    // Annotation comes last because annotate wraps methods already bound above.
    py::dict init_ann;
    init_ann["cat_cols"] = G("List")[py::module_::import("builtins").attr("str")];
    annotate(ns, "__init__", init_ann);
    py::dict fit_ann;
    fit_ann["X_train"] = G("pd").attr("DataFrame");
    fit_ann["y_train"] = G("pd").attr("Series");
    annotate(ns, "fit", fit_ann);
}

}  // namespace moltra
