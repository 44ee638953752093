// Row-wise preprocessing over Eigen: fill statistics, filling of missing cells, affine column
// scaling and the back-transformation of coefficients. No Python here, so callers can run these
// without the GIL.
#pragma once

#include <Eigen/Dense>

#include <vector>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

using ColumnList = std::vector<Eigen::Index>;

enum class ColStat { Median, Mean, Mode, Sd, Min, Max };

// Parses an already lower-cased statistic name; false for a name outside the six.
bool parse_col_stat(const std::string& lowered, ColStat& out);

// The statistic of the non-NaN entries of each column in `cols`, in that order. A column without
// any observed value gives NaN for every statistic, so its missing cells stay missing.
Eigen::VectorXd column_stats_kernel(const ConstRowMap& X, const ColumnList& cols, ColStat stat);

// True when any cell of X is NaN.
bool has_missing_kernel(const ConstRowMap& X);

// Sets the NaN cells of column cols[k] to values[k]; other cells are never written.
// Requires cols.size() == values.size() and every column inside X. Returns the cells filled.
Eigen::Index fill_missing_kernel(Eigen::Ref<RowMatrix> X, const ColumnList& cols,
                                 const Eigen::VectorXd& values);

// A fitted column scaler as the arithmetic it applies, so that the result equals the scaler's
// own transform bit for bit: CenterDivide is (x - a) / b (robust and standard scalers),
// MultiplyAdd is x * a + b (min-max scaler), Identity leaves x alone (no scaler).
struct ScalerParams {
    enum class Form { Identity, CenterDivide, MultiplyAdd };
    Form form = Form::Identity;
    Eigen::VectorXd a;
    Eigen::VectorXd b;
};

// A robust scaler's fit on a finite X with at least one row: per column the median (center)
// and the spread between the 25th and 75th percentiles (scale), computed with NumPy's median
// and linear-interpolation percentile arithmetic. A spread below ten machine epsilons gives 1,
// except an exactly zero spread of a column that varies, which gives zero_iqr_spread.
void robust_scaler_fit_kernel(const ConstStridedMap& X, Eigen::VectorXd& center,
                              Eigen::VectorXd& scale);

// The scale of a column whose interquartile range is zero although it varies (mostly one value,
// or mostly missing cells filled by one value): the population standard deviation of its
// present (non-NaN) cells. A scale of 1 would leave such a column in its own unit, so that the
// penalised leaf models would treat it differently in different units. 0 when the present cells
// are all equal or there is none: a constant column keeps the scale of 1.
double zero_iqr_spread(const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>& x);

// The parameters restricted to the columns `cols`, in that order.
ScalerParams select_scaler_columns(const ScalerParams& sp, const ColumnList& cols);

// out = the scaled X; X must have as many columns as the parameters (or any for Identity).
void scale_rows_kernel(const ConstRowMap& X, const ScalerParams& sp, Eigen::Ref<RowMatrix> out);

// Intercept and slopes for the unscaled columns of a model fitted on scaled ones: for every row
// x, result[0] + result[1:] . x == intercept + coefs . scaled(x) up to rounding. `sp` must
// already be restricted to the slopes' columns.
Eigen::VectorXd unscale_betas_kernel(double intercept, const Eigen::Ref<const Eigen::VectorXd>& coefs,
                                     const ScalerParams& sp);

}  // namespace moltra
