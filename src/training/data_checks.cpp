#include <limits>
#include <string>
#include <vector>

#include "training/duplicate_columns_kernel.hpp"
#include <pybind11/numpy.h>

#include "core/helpers.hpp"
#include "training/training_context.hpp"

namespace moltra {

namespace {

py::object column_at(py::handle df, Py_ssize_t j) {
    return df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                          py::int_(j))];
}

py::object columns_at(py::handle df, const std::vector<Py_ssize_t>& positions) {
    py::list cols;
    for (Py_ssize_t j : positions) cols.append(j);
    return df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)];
}

// Python's str of a list of names, e.g. ['x3', 4].
}  // namespace

py::object remove_repeated_columns(py::object df, py::list& removed,
                                   std::vector<Py_ssize_t>* new_position) {
    py::object pd = G("pd");
    py::object np = G("np");
    if (!py::isinstance(df, pd.attr("DataFrame"))) {
        throw py::type_error("drop_duplicates method requires input to be a pandas DataFrame.");
    }
    py::tuple shape = df.attr("shape");
    const Py_ssize_t n = shape[0].cast<Py_ssize_t>();
    const Py_ssize_t m = shape[1].cast<Py_ssize_t>();
    py::object types = pd.attr("api").attr("types");

    // Numeric columns are compared as doubles (an integer 1 equals a float 1.0, as a numeric
    // comparison of the table would say); every other column by the codes of one joint
    // factorisation, missing cells sharing one code.
    // The values to compare, column-major: the table's own float64 array when it has one,
    // otherwise a matrix filled column by column.
    using Table = py::array_t<double, py::array::f_style | py::array::forcecast>;
    Eigen::MatrixXd values;
    Table table;
    const double* cells = nullptr;
    std::vector<int> kind(static_cast<size_t>(m), 0);
    std::vector<Py_ssize_t> other;
    const py::list dtypes(df.attr("dtypes"));
    std::vector<char> numeric(static_cast<size_t>(m), 0);
    bool all_plain_numbers = true;
    for (Py_ssize_t j = 0; j < m; ++j) {
        py::handle dt = dtypes[static_cast<size_t>(j)];
        numeric[static_cast<size_t>(j)] = types.attr("is_numeric_dtype")(dt).cast<bool>() &&
                                          !types.attr("is_complex_dtype")(dt).cast<bool>();
        // NumPy's own number types convert to float64 alike column by column or all at once.
        all_plain_numbers = all_plain_numbers && numeric[static_cast<size_t>(j)] &&
                            py::isinstance(dt, np.attr("dtype")) &&
                            std::string("fiub").find(dt.attr("kind").cast<std::string>()) !=
                                std::string::npos;
    }
    if (all_plain_numbers && m > 0) {
        table = Table::ensure(
            df.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan")));
        if (!table) throw py::error_already_set();
        if (table.ndim() != 2 || table.shape(0) != n || table.shape(1) != m) {
            throw py::value_error("the table's values do not have its shape");
        }
        cells = table.data();
    } else {
        values.resize(n, m);
        cells = values.data();
    }
    for (Py_ssize_t j = 0; j < m && !all_plain_numbers; ++j) {
        if (numeric[static_cast<size_t>(j)]) {
            auto col = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                column_at(df, j).attr("to_numpy")(py::arg("dtype") = "float64",
                                                  py::arg("na_value") = np.attr("nan")));
            if (!col) throw py::error_already_set();
            std::copy(col.data(), col.data() + n, values.col(j).data());
        } else {
            kind[static_cast<size_t>(j)] = 1;
            other.push_back(j);
        }
    }
    if (!other.empty() && n > 0) {
        py::list parts;
        for (Py_ssize_t j : other) {
            parts.append(column_at(df, j).attr("to_numpy")(py::arg("dtype") = "object"));
        }
        py::object codes = pd.attr("factorize")(np.attr("concatenate")(parts))[py::int_(0)];
        auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(codes);
        if (!c) throw py::error_already_set();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (size_t k = 0; k < other.size(); ++k) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                const double v = c.data()[static_cast<Py_ssize_t>(k) * n + i];
                values(i, other[k]) = v < 0 ? nan : v;
            }
        }
    }

    std::vector<int64_t> first_equal;
    {
        py::gil_scoped_release nogil;
        ConstColMajorMap view(cells, n, m);
        first_equal = find_repeated_columns(view, kind);
    }

    std::vector<Py_ssize_t> kept;
    std::vector<Py_ssize_t> position(static_cast<size_t>(m), -1);
    py::object labels = df.attr("columns");
    for (Py_ssize_t j = 0; j < m; ++j) {
        if (first_equal[static_cast<size_t>(j)] < 0) {
            position[static_cast<size_t>(j)] = static_cast<Py_ssize_t>(kept.size());
            kept.push_back(j);
        } else {
            position[static_cast<size_t>(j)] = position[static_cast<size_t>(first_equal[j])];
            removed.append(labels[py::int_(j)]);
        }
    }
    if (new_position) *new_position = std::move(position);
    return columns_at(df, kept);
}

void check_and_clean_data(py::handle self, TrainingContext& ctx, py::object catvar,
                          py::object y_LB, py::object y_UB, bool check_data) {
    py::object pd = G("pd");
    py::object np = G("np");

    // Categorical positions: one integer becomes a list; the caller's list is never kept.
    if (py::isinstance(catvar, G("numbers").attr("Integral"))) {
        py::list one;
        one.append(catvar);
        catvar = one;
    } else if (!catvar.is_none()) {
        catvar = py::list(catvar);
    }

    // Position in the caller's X of each kept column, for messages that point into X.
    std::vector<Py_ssize_t> caller_position;
    if (check_data) {
        py::list removed;
        std::vector<Py_ssize_t> new_position;
        const Py_ssize_t p_before = ctx.p;
        ctx.X = remove_repeated_columns(ctx.X, removed, &new_position);
        for (Py_ssize_t k = 0; k < p_before; ++k) {
            const auto j = static_cast<size_t>(new_position[static_cast<size_t>(k)]);
            if (j >= caller_position.size()) caller_position.resize(j + 1, -1);
            if (caller_position[j] < 0) caller_position[j] = k;
        }
        ctx.X_private = true;  // the kept columns are taken into a new table
        if (py::len(removed) > 0) {
            print_line("\u2139\ufe0f These columns were duplicates of other columns and hence removed: " +
                       str_text(removed) + ".");
            print_line("\u2139\ufe0f Check if they are present in your test set as well, and remove them if so.");
            print_line("\u2139\ufe0f Number of duplicate columns removed: " +
                       std::to_string(py::len(removed)) + ".");
            // Categorical positions follow their columns; a removed categorical column is
            // represented by the column that repeats it.
            if (!catvar.is_none()) {
                py::list moved;
                py::set seen;
                for (py::handle c : catvar) {
                    py::object pos = py::reinterpret_borrow<py::object>(c);
                    if (py::isinstance(c, G("numbers").attr("Integral"))) {
                        Py_ssize_t k = c.cast<Py_ssize_t>();
                        if (k < 0) k += p_before;
                        if (k >= 0 && k < p_before) {
                            pos = py::int_(new_position[static_cast<size_t>(k)]);
                        }
                    }
                    if (seen.contains(pos)) continue;
                    seen.add(pos);
                    moved.append(pos);
                }
                catvar = moved;
            }
        }
        ctx.p = py::len(ctx.X.attr("columns"));
    }

    ctx.start_time_Total = wall_clock();

    ctx.catvar = catvar;
    self.attr("catvar") = catvar;
    if (catvar.is_none()) {
        self.attr("non_categ_cols") = np.attr("arange")(ctx.p);
    } else {
        py::object mask = np.attr("ones")(ctx.p, py::arg("dtype") = "bool");
        for (py::handle c : catvar) mask[c] = false;
        self.attr("non_categ_cols") = np.attr("where")(mask)[py::int_(0)];
    }

    if (check_data) {
        py::list converted;
        py::object object_type = np.attr("dtype")("object");
        // A conversion changes only the column it converts, which the loop has passed.
        const py::list dtypes(ctx.X.attr("dtypes"));
        for (Py_ssize_t j = 0; j < ctx.p; ++j) {
            if (!catvar.is_none() && catvar.contains(py::int_(j))) continue;
            py::object dt = dtypes[static_cast<size_t>(j)];
            if (dt.equal(object_type)) {
                ctx.X.attr("isetitem")(j, pd.attr("to_numeric")(column_at(ctx.X, j),
                                                                py::arg("errors") = "coerce"));
                converted.append(ctx.X.attr("columns")[py::int_(j)]);
            }
        }
        if (py::len(converted) > 0) {
            print_line("\u2139\ufe0f Converted the following object-type columns to float: " +
                       str_text(converted));
        }

        py::object nan_mask = ctx.Y.attr("isna")();
        if (nan_mask.attr("any")().cast<bool>()) {
            py::object nan_labels = ctx.Y.attr("index")[nan_mask];
            // Rows pair by position: the mask selects rows of the table and of the target alike.
            py::object keep = (~nan_mask).attr("to_numpy")();
            ctx.X = ctx.X.attr("loc")[keep].attr("copy")();
            ctx.X_private = true;
            ctx.Y = ctx.Y.attr("loc")[keep].attr("copy")();
            print_line("\u2139\ufe0f The following indices were missing in your target variable: " +
                       py::str(nan_labels).cast<std::string>() + ", and have been removed.");
            print_line("\u2139\ufe0f The corresponding rows in the feature matrix have been removed as well.");
            ctx.n = py::len(ctx.X);
        }
    }

    // The working copy is rewritten only in its categorical columns (the missing-value report
    // marks their missing cells); without any, a table of fit's own would get a second copy
    // that nothing changes. A caller's table is still copied, so that the root data set is
    // made from a fresh table whatever the layout of the caller's.
    ctx.X_copy = catvar.is_none() && ctx.X_private ? ctx.X
                                                   : ctx.X.attr("copy")(py::arg("deep") = true);
    ctx.Y_copy = ctx.Y.attr("copy")(py::arg("deep") = true);
    ctx.Y_series = ctx.Y.attr("copy")(py::arg("deep") = true);
    ctx.Y = ctx.Y.attr("to_numpy")(py::arg("copy") = true);

    self.attr("p_root") = py::int_(ctx.p);
    self.attr("n_root") = py::int_(ctx.n);
    py::list rows;
    for (Py_ssize_t i = 0; i < ctx.n; ++i) rows.append(i);
    self.attr("row_indices") = rows;
    self.attr("df_NAs") = py::none();
    self.attr("y_LB") = y_LB;
    self.attr("y_UB") = y_UB;

    print_line("\u2699\ufe0f Training model...");
    print_line("  - Number of samples: " + std::to_string(ctx.n));
    print_line("  - Number of features: " + std::to_string(ctx.p));

    if (check_data) {
        py::object non_const = self.attr("_non_constant_cols")(ctx.X_copy.attr("to_numpy")());
        if (py::len(non_const) < static_cast<size_t>(ctx.p)) {
            std::vector<char> varies(static_cast<size_t>(ctx.p), 0);
            for (py::handle j : non_const) varies[j.cast<size_t>()] = 1;
            // Positions in the caller's X (a repeated column dropped above does not shift
            // them), and the columns' names.
            py::list positions, names;
            py::object columns = ctx.X_copy.attr("columns");
            for (Py_ssize_t j = 0; j < ctx.p; ++j) {
                if (varies[static_cast<size_t>(j)]) continue;
                const size_t u = static_cast<size_t>(j);
                positions.append(u < caller_position.size() && caller_position[u] >= 0
                                     ? caller_position[u]
                                     : j);
                names.append(py::str(columns[py::int_(j)]));
            }
            // Written as an integer array prints, e.g. [ 3 12].
            py::object constant = np.attr("array")(positions, py::arg("dtype") = "int64");
            throw py::value_error("Constant columns detected at index(es) " +
                                  py::str(constant).cast<std::string>() +
                                  ". Please remove any constant column, as won't be predictive. "
                                  "Constant columns: " + py::repr(names).cast<std::string>() +
                                  ".");
        }
    }
}

}  // namespace moltra
