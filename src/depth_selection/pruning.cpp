/*
 * Turns internal nodes of a grown tree into leaf models in place, so one tree can serve several
 * depths. The walk behind make_smaller_tree goes down to the nodes at the target depth and hands
 * them to refit_node, which fits a model on the rows kept in `ds` and writes the outcome to the
 * node's attributes. Children and `d` stay as they were. The walk shares one LeafOptions, and a
 * refit may switch `scaling` on the estimator, so one node can affect the next ones.
 */
#include "depth_selection/pruning.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/helpers.hpp"
#include "core/leaf_options.hpp"
#include "core/leaf_stats.hpp"
#include "core/preprocessing.hpp"

namespace moltra {

namespace {

using DArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

double as_double_or(py::handle v, double fallback) {
    if (v.is_none()) return fallback;
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

py::object attr_or_none(py::handle o, const char* name) { return py::getattr(o, name, py::none()); }

}  // namespace

namespace {

// The last column of `ds` is the target, the ones before it are features. The node's fields are
// written in one block at the end, so a fit that throws leaves them as they were.
void refit_node(py::handle est, LeafOptions& opts, py::handle node) {
    py::object np = G("np");
    DArray ds = DArray::ensure(node.attr("ds"));
    if (!ds || ds.ndim() != 2 || ds.shape(1) < 1 || ds.shape(0) < 1) {
        throw py::value_error("node " + py::str(attr_or_none(node, "node_id")).cast<std::string>() +
                              " has no rows to refit (ds must be a non-empty table)");
    }
    const py::ssize_t n = ds.shape(0), p_all = ds.shape(1) - 1;
    py::object ds_obj = ds;
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object features = np.attr("array")(
        ds_obj[py::make_tuple(all, py::slice(py::none(), py::int_(p_all), py::none()))]);
    // The last column of a row-major table is strided, while the Eigen map below reads n doubles
    // in a row, so the column has to be made contiguous.
    DArray Y = np.attr("ascontiguousarray")(ds_obj[py::make_tuple(all, py::int_(-1))])
                   .cast<DArray>();
    py::object filled = fill_nas(est, features);
    Eigen::Map<const Eigen::VectorXd> y(Y.data(), n);
    const double ybar = y.mean();

    py::list candidates(opts.candidates());
    const LeafSigmas sig = get_leaf_sigmas_values(Y);

    py::object sse_vec = py::none();
    // With 3 candidates and a minimum of 25, 25 rows give a vector of three zeros and 24 rows give
    // None. The scaling switch stays on the estimator and in the shared options for the nodes that
    // follow.
    if (static_cast<double>(n) >= opts.min_samples_trunc) {
        if (opts.not_stationary) {
            est.attr("scaling") = py::str("none");
            opts.unscaled = true;
        }
        const py::ssize_t T = static_cast<py::ssize_t>(py::len(candidates));
        if (T != 1) sse_vec = np.attr("zeros")(T);
    }
    G("warnings").attr("simplefilter")("ignore", G("ConvergenceWarning"));

    py::array nc = non_constant_cols(filled);
    const py::ssize_t n_nc = nc.size();
    py::object betas, sse, ylb, yub, t_star, keep_en, scaler;
    // Without a varying column the model is the mean alone. With ymin 2 and sigma_low 1 the lower
    // bound starts at 1.9; global truncation and then the user's bound may raise it.
    if (n_nc == 0) {
        keep_en = py::bool_(false);
        const double t = 0.1;
        double lo = sig.ymin - t * sig.sigma_low, hi = sig.ymax + t * sig.sigma_high;
        if (opts.trunc_global) {
            lo = std::max(lo, as_double_or(est.attr("Ymin_root"), -INFINITY));
            hi = std::min(hi, as_double_or(est.attr("Ymax_root"), INFINITY));
        }
        lo = std::max(lo, opts.y_LB);
        hi = std::min(hi, opts.y_UB);
        t_star = py::float_(t);
        ylb = py::float_(lo);
        yub = py::float_(hi);
        sse = py::float_((y.array() - ybar).square().sum());
        py::array_t<double> b(1);
        b.mutable_data()[0] = ybar;
        betas = b;
        scaler = fit_scaler(est, filled);
    } else {
        py::object copy = np.attr("array")(filled, "float64");
        scaler = fit_scaler(est, copy);
        py::object scaled = scaler.is_none() ? copy : scale_rows(scaler, copy);
        py::object X_sel = scaled[py::make_tuple(all, nc)];
        // The depth as the tolerance rule reads it: anything but 0 and 1 counts as deeper.
        const py::object d = node.attr("d");
        const int depth = d.equal(py::int_(0)) ? 0 : d.equal(py::int_(1)) ? 1 : 2;
        const double tol = opts.tolerance.at_depth(depth);
        // Column k of X_sel is column nc[k] of the table, which is why nc is stored on the node
        // along with the coefficients.
        py::tuple res = est.attr("_fit_leaf_model")(
            py::int_(n), py::int_(n_nc), candidates, X_sel, Y, sig.ymin, sig.ymax, sig.sigma_low,
            sig.sigma_high, sse_vec, scaler, nc, py::float_(tol));
        betas = res[0];
        sse = res[2];
        ylb = res[6];
        yub = res[7];
        t_star = res[8];
        keep_en = res[9];
    }

    DArray b = DArray::ensure(betas);
    long p_true = 0;
    for (py::ssize_t k = 1; k < b.size(); ++k) p_true += b.data()[k] != 0.0;
    const double sse_v = py::float_(sse).cast<double>();
    const double sst = (y.array() - ybar).square().sum();
    const double ssr = sst - sse_v;
    double fpval = 1.0;
    const long df2 = static_cast<long>(n) - p_true - 1;
    // betas[0] is the intercept and was not counted. With n 20, two nonzero slopes, total sum of
    // squares 100 and SSE 34, df2 is 17 and F is (66/2)/(34/17) = 16.5. The p-value stays 1 where
    // a divisor would be zero or df2 negative.
    if (p_true > 0 && df2 > 0 && sse_v > 0) {
        const double F = (ssr / p_true) / (sse_v / df2);
        fpval = f_test_p_value(F, static_cast<double>(p_true), static_cast<double>(df2));
    }

    node.attr("ybar") = py::float_(ybar);
    node.attr("betas") = betas;
    node.attr("p_true") = py::int_(p_true);
    node.attr("Fpval") = py::float_(fpval);
    node.attr("SSE") = sse;
    node.attr("yLB") = ylb;
    node.attr("yUB") = yub;
    node.attr("ymin") = py::float_(sig.ymin);
    node.attr("ymax") = py::float_(sig.ymax);
    node.attr("sigma_yL") = py::float_(sig.sigma_low);
    node.attr("sigma_yH") = py::float_(sig.sigma_high);
    node.attr("trunc_star") = t_star;
    node.attr("n") = py::int_(n);
    node.attr("nc_ix") = nc;
    node.attr("keepEN") = keep_en;
    node.attr("scaler") = opts.unscaled ? py::object(py::none()) : scaler;
}

// The options are read at the first node refitted, once for the whole walk.
void prune_below(py::handle est, std::optional<LeafOptions>& opts, py::handle tree,
                 long target_depth) {
    if (tree.is_none()) return;
    py::object d = tree.attr("d");
    if (d.is_none()) return;
    if (!d.equal(py::int_(target_depth))) {
        prune_below(est, opts, tree.attr("left"), target_depth);
        prune_below(est, opts, tree.attr("right"), target_depth);
        return;
    }
    if (!opts) opts = leaf_options(est);
    refit_node(est, *opts, tree);
}

}  // namespace

void refit_node_as_model(py::handle est, py::handle node) {
    LeafOptions opts = leaf_options(est);
    refit_node(est, opts, node);
}

void make_smaller_tree(py::handle est, py::handle tree, long target_depth) {
    std::optional<LeafOptions> opts;
    prune_below(est, opts, tree, target_depth);
}

}  // namespace moltra
