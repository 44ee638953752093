// Missing-value filling, scaling and coefficient back-transformation for the estimator, callable
// from other C++ code (split search, tree building, prediction). The heavy loops are the kernels
// of core/fill_kernel.hpp; these functions read the estimator state and convert at the boundary.
#pragma once

#include "core/fill_kernel.hpp"
#include <pybind11/numpy.h>

#include "module/pyenv.hpp"

namespace moltra {

// Which value fills which column, the one rule for every reader (filling, the split search,
// prediction): inactive while `df_NAs` is None; otherwise the missing cells of column cols[k]
// take values[k], where the columns are every column of a table `width` wide when `catvar` is
// None and the `non_categ_cols` otherwise, and the values are `stat_vals`, one per filled
// column. Raises ValueError when the statistics are missing or their count is not the count of
// filled columns, IndexError for a listed column outside the table.
struct FillPlan {
    bool active = false;
    Eigen::Index width = 0;  // of the table the plan was read for
    ColumnList cols;
    Eigen::VectorXd values;
};

FillPlan fill_plan(py::handle est, Eigen::Index width);

// Fills X in place by the plan (no-op when inactive). Raises IndexError for a planned column
// outside X. Runs the kernel without the GIL; call with the GIL held.
void apply_fill_plan(const FillPlan& plan, Eigen::Ref<RowMatrix> X);

// `_fill_NAs(X)`: the estimator's filling of a Python input (array, data frame, 1-D row).
py::object fill_nas(py::handle est, py::handle X);
// The same with a plan already read, for a table as wide as the plan was read for.
py::object fill_nas(const FillPlan& plan, py::handle X);

// `_get_col_stat(X, stat)`: one statistic per numeric column (all columns when `catvar` is None).
py::array_t<double> column_stats(py::handle est, py::handle X, py::handle stat);

// `_scale_X(X)`: a new scaler of the kind the estimator's `scaling` names, fitted on X, or None.
// Raises ValueError for any other `scaling`.
py::object fit_scaler(py::handle est, py::handle X);

// `scaler.transform(X)`: a fitted RobustScaler with its default options applied to a finite or
// NaN-holding C-ordered float array is computed here, cell by cell with the library's two
// operations (subtract the centre, then divide by the scale); any other scaler or input goes
// through the scaler's own transform.
py::object scale_rows(py::handle scaler, py::handle X);

// The arithmetic of a fitted RobustScaler, StandardScaler or MinMaxScaler (None: identity).
// Raises TypeError for another object.
ScalerParams scaler_params(py::handle scaler);

// `_unscale_betas`: [b0, b1..bp] for the unscaled columns. `cols`, when given, are the positions
// (among the scaler's columns) of the p slopes. Raises ValueError/IndexError on bad lengths.
Eigen::VectorXd unscale_betas(double intercept, const Eigen::Ref<const Eigen::VectorXd>& coefs,
                              py::handle scaler, const ColumnList* cols = nullptr);

}  // namespace moltra
