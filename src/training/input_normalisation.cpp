#include <string>

#include "training/training_context.hpp"

namespace moltra {

namespace {

bool is_ndarray(py::handle obj) { return py::isinstance(obj, G("np").attr("ndarray")); }

bool is_frame(py::handle obj) { return py::isinstance(obj, G("pd").attr("DataFrame")); }

bool is_series(py::handle obj) { return py::isinstance(obj, G("pd").attr("Series")); }

// The `name` of a target, or the fallback when reading it fails for any reason.
py::object name_or(py::handle Y, const char* fallback) {
    try {
        return Y.attr("name");
    } catch (py::error_already_set&) {
        return py::str(fallback);
    }
}

// Joins the feature array and the target array side by side into a table whose columns are
// x0, x1, ... and whose last column carries `target_name`; returns (features, target).
std::pair<py::object, py::object> join_arrays(py::object X, py::object Y,
                                              py::object target_name) {
    py::object np = G("np");
    if (py::len(Y.attr("shape")) == 1) Y = Y.attr("reshape")(-1, 1);
    py::object joined = np.attr("hstack")(py::make_tuple(X, Y));
    const Py_ssize_t cols = py::len(joined.attr("shape")) > 1
                                ? joined.attr("shape")[py::int_(1)].cast<Py_ssize_t>()
                                : 0;
    py::list names;
    for (Py_ssize_t j = 0; j < cols; ++j) names.append(py::str("x" + std::to_string(j)));
    if (cols > 0) names[static_cast<size_t>(cols - 1)] = target_name;
    py::object df = G("pd").attr("DataFrame")(joined, py::arg("columns") = names);
    py::object features = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                              py::slice(py::none(), py::int_(-1), py::none()))];
    py::object target = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                       py::int_(-1))];
    return {features.attr("copy")(), target.attr("copy")()};
}

}  // namespace

void normalise_inputs(py::handle self, TrainingContext& ctx, py::object X, py::object Y) {
    py::object pd = G("pd");
    // A one-column table is the target series it holds; without a name of its own it is "y".
    if (is_frame(Y) && py::len(Y.attr("columns")) == 1) {
        Y = Y.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                          py::int_(0))];
        Y = Y.attr("rename")(py::str("y"));
    }

    bool X_private = false;  // the joined arrays make a table of fit's own
    if (is_ndarray(X) && is_ndarray(Y)) {
        std::tie(X, Y) = join_arrays(X, Y, py::str("y"));
        X_private = true;
    } else if (is_ndarray(X)) {
        py::object y_name = name_or(Y, "y");
        py::object y_values;
        try {
            y_values = Y.attr("to_numpy")();
        } catch (py::error_already_set&) {
            y_values = G("np").attr("array")(Y);
        }
        std::tie(X, Y) = join_arrays(X, y_values, y_name);
        X_private = true;
    } else if (is_ndarray(Y)) {
        // Rows pair by position: the target gets the labels 0 to n - 1 and so does a copy of
        // the caller's table, which itself stays as it was.
        Y = pd.attr("Series")(Y.attr("copy")());
        X = X.attr("reset_index")(py::arg("drop") = true);
    } else if (is_frame(X) && is_series(Y) && py::len(X) == py::len(Y) &&
               !X.attr("index").attr("equals")(Y.attr("index")).cast<bool>()) {
        // Table and series pair by position, as estimators do; the table's labels stay.
        Y = Y.attr("set_axis")(X.attr("index"));
    }

    try {
        self.attr("nameY") = Y.attr("name");
    } catch (py::error_already_set&) {
        self.attr("nameY") = py::str("y");
    }

    py::tuple shape = X.attr("shape");
    if (shape.size() < 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " +
                              std::to_string(shape.size()) + ")");
    }
    if (shape.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    ctx.n = shape[0].cast<Py_ssize_t>();
    ctx.p = shape[1].cast<Py_ssize_t>();

    if (!is_series(Y)) {
        throw py::value_error("Y must be a single target column (a series or a one-dimensional array).");
    }
    if (static_cast<Py_ssize_t>(py::len(Y)) != ctx.n) {
        throw py::value_error("X and Y must have the same number of rows; got " +
                              std::to_string(ctx.n) + " and " + std::to_string(py::len(Y)) + ".");
    }
    // A target that is not numeric cannot be regressed on; an object column of numbers is.
    py::object types = pd.attr("api").attr("types");
    py::object dtype = Y.attr("dtype");
    const bool numeric = types.attr("is_numeric_dtype")(dtype).cast<bool>() &&
                         !types.attr("is_complex_dtype")(dtype).cast<bool>();
    if (!numeric) {
        bool converted = false;
        if (types.attr("is_object_dtype")(dtype).cast<bool>()) {
            try {
                py::object values = pd.attr("to_numeric")(Y);
                if (types.attr("is_numeric_dtype")(values.attr("dtype")).cast<bool>()) {
                    Y = values;
                    converted = true;
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
        if (!converted) {
            throw py::value_error("The target Y must be numeric; got values of type " +
                                  py::str(dtype).cast<std::string>() + ".");
        }
    }
    // "Node_ID" names the terminal-node column of the training table.
    for (py::handle name : X.attr("columns")) {
        if (py::isinstance<py::str>(name) && name.cast<std::string>() == "Node_ID") {
            throw py::value_error(
                "A feature named \"Node_ID\" is not allowed: that name is reserved for the "
                "terminal-node column of the training table. Please rename it.");
        }
    }
    ctx.X = X;
    ctx.X_private = X_private;
    ctx.Y = Y;
}

}  // namespace moltra
