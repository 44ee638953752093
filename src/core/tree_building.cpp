// Growing the tree: the splits found one tree level at a time, the Nodes assembled in preorder
// with the terminal nodes' fits, and the one-node root of a depth-0 model. The split search runs
// on C++ sorted row lists handed from parent to children; Python objects (arrays, scalers,
// learners, nodes) are made once per node.
#include "core/tree_building.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/helpers.hpp"
#include "core/interrupt.hpp"
#include "core/leaf_options.hpp"
#include "core/leaf_stats.hpp"
#include "core/preprocessing.hpp"
#include "core/split_search.hpp"
#include "core/split_search_kernel.hpp"
#include "module/classes.hpp"
#include "solvers/turbosolve.hpp"

namespace moltra {

namespace {

using FArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using SortedLists = std::vector<std::vector<int32_t>>;

double as_double(py::handle h) { return py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>(); }

// X[:, cols] for a 2-D array and a column slice or index array.
py::object columns(py::handle X, py::handle cols) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)];
}

py::object first_columns(py::handle X, py::ssize_t p) {
    return columns(X, py::slice(0, p, 1));
}

FArray as_float_2d(py::handle dataset) {
    FArray data = FArray::ensure(dataset);
    if (!data) throw py::error_already_set();
    if (data.ndim() != 2 || data.shape(1) < 1) {
        throw py::value_error("dataset must be a 2-D array with the target in its last column");
    }
    return data;
}

// A terminal node's total sum of squares or error at most this, times the squared range of the
// training target, counts as zero: its R² is "-" and its F-test is not made.
constexpr double kLeafZeroSquare = 1e-12;

py::object r2_value(double SSR, double SST, double threshold) {
    if (SST > threshold) return py::float_(std::max(SSR / SST, 0.0));
    return py::str("-");
}

void install_convergence_filter(TreeGrowth& growth) {
    if (growth.warning_filter_installed) return;
    G("warnings").attr("simplefilter")("ignore", py::arg("category") = G("ConvergenceWarning"));
    growth.warning_filter_installed = true;
}

SplitRules split_rules(py::handle est) {
    SplitRules r;
    r.min_samples_split = as_double(est.attr("min_samples_split"));
    // A missing depth limit leaves the depth to the other rules.
    py::object max_depth = est.attr("max_depth");
    r.has_max_depth = !max_depth.is_none();
    if (r.has_max_depth) r.max_depth = as_double(max_depth);
    r.stoppingR2 = as_double(est.attr("stoppingR2"));
    return r;
}

// A node of a growth once its tree level has been searched: what the assembly needs to make
// its Node, or to fit it as a leaf.
struct PlannedNode {
    PlannedNode(py::object dataset_, py::object rows_, int depth_, double R2_)
        : dataset(std::move(dataset_)), rows(std::move(rows_)), depth(depth_), R2(R2_) {}
    py::object dataset, rows;
    int depth;
    double R2;
    // The node's sorted row lists while its level is searched: handed down by its parent, or
    // narrowed from the estimator's at the node the growth starts from.
    SortedLists sorted;
    bool has_sorted = false;
    bool searched = false;  // only then has the parent fit a solver notice to print
    SolveNotice notice = SolveNotice::None;
    SplitSearchResult split;  // the split and the parent fit, when the node splits
    std::unique_ptr<PlannedNode> left, right;
};

// The rows and features of a node's data set (features, then the target).
std::pair<long, long> node_shape(py::handle dataset) {
    // The shape only: a float array in any layout is read without a copy here.
    const py::array arr = float_array_any_layout(dataset);
    if (arr.ndim() != 2 || arr.shape(1) < 1) {
        throw py::value_error("dataset must be a 2-D array with the target in its last column");
    }
    return {static_cast<long>(arr.shape(0)), static_cast<long>(arr.shape(1)) - 1};
}

// The splits of a subtree, one tree level at a time: the nodes of a level that may split are
// searched together, so that their features share the threads, and each splitting node's
// children form the next level. Every node's search is the one it would have on its own, so the
// splits are those of a node-by-node growth; nothing is printed here but the progress line.
void plan_splits(py::handle est, TreeGrowth& growth, PlannedNode& top) {
    std::vector<PlannedNode*> level{&top};
    while (!level.empty()) {
        // A level's nodes all lie at one depth; below the limit, they may split.
        const long splits_to = level.front()->depth + 1;
        const SplitRules& rules = growth.rules;
        if (growth.progress && rules.within_depth(level.front()->depth)) {
            growth.progress->searching(splits_to,
                                       rules.has_max_depth ? static_cast<long>(rules.max_depth) : 0);
        }
        std::vector<PlannedNode*> asking;
        std::vector<NodeSplit> found;
        {
            // A data set in another layout is searched in a row-major copy; the copies go back
            // with the requests, and each node keeps the data set it received.
            std::vector<NodeSplitRequest> requests;
            bool any_candidates = false;  // a node with rows enough for both children
            for (PlannedNode* node : level) {
                // Growing calls no Python code that would run a signal handler, so Ctrl-C is
                // looked for here.
                raise_pending_signal();
                const auto [num_samples, num_features] = node_shape(node->dataset);
                if (!growth.rules.allow(num_samples, node->depth, node->R2)) continue;
                const bool candidates = split_has_candidates(num_samples, num_features);
                any_candidates = any_candidates || candidates;
                if (!node->has_sorted && candidates) {
                    const py::array ref = float_array_any_layout(growth.ref_ds);
                    node->sorted = node_sorted_index(est, node->rows,
                                                     static_cast<long>(ref.shape(0)), num_features);
                    node->has_sorted = true;
                }
                requests.push_back({as_float_2d(node->dataset), node->rows, num_features,
                                    node->depth, node->has_sorted ? &node->sorted : nullptr});
                asking.push_back(node);
            }
            if (!growth.search && any_candidates) {
                growth.search = split_search_options(est, requests.front().num_features,
                                                     growth.inCV, 0);
            }
            found = get_best_splits(est, requests, growth.ref_ds, growth.inCV,
                                    growth.search ? &*growth.search : nullptr);
        }
        std::vector<PlannedNode*> next;
        for (size_t k = 0; k < asking.size(); ++k) {
            PlannedNode& node = *asking[k];
            NodeSplit& outcome = found[k];
            node.searched = outcome.searched;
            node.notice = outcome.result.parent_notice;
            const SplitSearchResult& split = outcome.result;
            if (split.found() && split.best.red > 0.0) {
                if (!node.has_sorted) {
                    throw std::logic_error("a split was found without sorted row lists");
                }
                const RowDivision& division = split.rows;
                ChildRows children = divide_node(division, outcome.data, node.rows);
                const int depth = node.depth + 1;
                node.left = std::make_unique<PlannedNode>(
                    std::move(children.dataset_left), std::move(children.indices_left), depth,
                    split.best.r2_left);
                node.right = std::make_unique<PlannedNode>(
                    std::move(children.dataset_right), std::move(children.indices_right), depth,
                    split.best.r2_right);
                // Only a child that may split again searches, so only then does it need lists.
                const bool left_splits = growth.rules.allow(division.n_left, depth, node.left->R2);
                const bool right_splits =
                    growth.rules.allow(division.n_right(), depth, node.right->R2);
                if (left_splits || right_splits) {
                    py::gil_scoped_release nogil;
                    split_sorted_index(node.sorted, division, node.left->sorted,
                                       node.right->sorted);
                    if (!left_splits) SortedLists().swap(node.left->sorted);
                    if (!right_splits) SortedLists().swap(node.right->sorted);
                }
                node.left->has_sorted = node.right->has_sorted = true;
                node.split = std::move(outcome.result);
                node.split.rows = RowDivision();  // the children hold their rows now
                next.push_back(node.left.get());
                next.push_back(node.right.get());
            }
            // The node's lists go back as soon as its children's exist.
            SortedLists().swap(node.sorted);
        }
        level = std::move(next);
    }
}

// The subtree's Nodes in preorder, each splitting node's from its record and each other node's
// as a leaf; returns (node, next_id). A node's solver notice is printed as its own search would
// have printed it, before anything of its children.
py::tuple assemble(py::handle est, TreeGrowth& growth, PlannedNode& node, long node_id) {
    if (!node.left && growth.progress) {
        growth.progress->fitting(growth.leaves_done, growth.leaves_total);
    }
    raise_pending_signal();
    if (node.searched) print_solve_notice(node.notice, est.attr("verboseCV"));
    if (!node.left) {
        py::object leaf = terminal_node(est, growth, node.dataset, node.rows, node.depth, node_id);
        ++growth.leaves_done;
        return py::make_tuple(leaf, py::int_(node_id + 1));
    }
    py::tuple left_res = assemble(est, growth, *node.left, node_id + 1);
    node.left.reset();
    const long next_id = left_res[1].cast<long>();
    py::tuple right_res = assemble(est, growth, *node.right, next_id);
    node.right.reset();
    SplitFields split = split_fields(node.split);
    py::dict f;
    f["split_type"] = std::move(split.split_type);
    f["feature_index"] = std::move(split.feature_index);
    f["threshold"] = std::move(split.threshold);
    f["left"] = left_res[0];
    f["right"] = right_res[0];
    f["SSE_red"] = std::move(split.SSE_red);
    f["betas"] = std::move(split.betas);
    f["ds"] = node.dataset;
    f["d"] = py::int_(node.depth);
    f["node_id"] = py::int_(node_id);
    return py::make_tuple(G("Node")(**f), right_res[1]);
}

long count_leaves(const PlannedNode& node) {
    return node.left ? count_leaves(*node.left) + count_leaves(*node.right) : 1;
}

// Whether the estimator's training output is on (verboseCV above 0); a value that does not
// compare with 0 keeps the growth silent.
bool prints_progress(py::handle est) {
    py::object verbose = py::getattr(est, "verboseCV", py::none());
    if (verbose.is_none()) return false;
    const int above = PyObject_RichCompareBool(verbose.ptr(), py::int_(0).ptr(), Py_GT);
    if (above < 0) {
        PyErr_Clear();
        return false;
    }
    return above == 1;
}

// A terminal node's rows: the target with its mean and spreads, the features as received and
// with their missing cells filled.
struct LeafRows {
    py::object Y, X, X_filled;
    double ybar = 0.0;
    long n = 0;
    py::ssize_t p = 0;
    py::object sigma_YL, sigma_YH, Ymin, Ymax;
};

LeafRows leaf_rows(py::handle est, TreeGrowth& growth, py::handle dataset) {
    py::object np = G("np");
    FArray data = as_float_2d(dataset);
    LeafRows r;
    r.n = static_cast<long>(data.shape(0));
    r.p = data.shape(1) - 1;
    r.Y = np.attr("ascontiguousarray")(columns(data, py::int_(r.p)));
    r.ybar = as_double(np.attr("mean")(r.Y));
    r.X = first_columns(data, r.p);
    if (!growth.fill) growth.fill = fill_plan(est, r.p);
    r.X_filled = fill_nas(*growth.fill, r.X);
    py::tuple sig = get_leaf_sigmas(r.Y);
    r.sigma_YL = sig[0];
    r.sigma_YH = sig[1];
    r.Ymin = sig[2];
    r.Ymax = sig[3];
    return r;
}

// The truncation search's error vector, only for a node large enough to be truncated among
// more than one candidate; such a node of a non-stationary series also turns scaling off.
py::object truncation_work_vector(py::handle est, TreeGrowth& growth, long n,
                                  py::handle trunc_list) {
    if (!(static_cast<double>(n) >= growth.leaf.min_samples_trunc)) return py::none();
    if (growth.leaf.not_stationary) {
        py::setattr(est, "scaling", py::str("none"));
        growth.leaf.unscaled = true;
    }
    const py::ssize_t T = py::len(trunc_list);
    return T != 1 ? G("np").attr("zeros")(T) : py::object(py::none());
}

// A terminal node's model: its coefficients and fitted values, bounds and multiplier, the
// scaler with the scaled rows, and the sums of squares its test is made from.
struct LeafModel {
    py::object betas, betas_orig, Y_hat, SSE_obj, yLB, yUB, trunc_star, keepEN, lorix_feats;
    py::object scaler, X_scaled;
    long p_true = 0;
    double SST = 0.0, SSE = 0.0;
};

// No varying column: the node predicts its mean, clipped to its target range widened by 0.1
// spreads (and held in the training range under global truncation).
LeafModel mean_model(py::handle est, const TreeGrowth& growth, const LeafRows& r) {
    if (!growth.inCV) {
        print_line("ℹ️ Note: all columns are constant in this leaf. Only the mean target "
                   "can be learned.");
    }
    const LeafOptions& opts = growth.leaf;
    LeafModel m;
    m.keepEN = py::bool_(false);
    m.betas_orig = py::none();
    m.trunc_star = py::float_(0.1);
    const double lo = as_double(r.Ymin) - 0.1 * as_double(r.sigma_YL);
    const double hi = as_double(r.Ymax) + 0.1 * as_double(r.sigma_YH);
    if (opts.trunc_global) {
        m.yLB = py::float_(std::max(std::max(lo, as_double(est.attr("Ymin_root"))), opts.y_LB));
        m.yUB = py::float_(std::min(std::min(hi, as_double(est.attr("Ymax_root"))), opts.y_UB));
    } else {
        m.yLB = py::float_(std::max(lo, opts.y_LB));
        m.yUB = py::float_(std::min(hi, opts.y_UB));
    }
    m.SST = m.SSE = sse(r.Y, py::float_(r.ybar));
    m.SSE_obj = py::float_(m.SSE);
    py::array_t<double> b(1);
    b.mutable_data()[0] = r.ybar;
    m.betas = b;
    m.lorix_feats = py::list();
    m.Y_hat = G("np").attr("full_like")(r.Y, r.ybar);
    m.scaler = fit_scaler(est, r.X_filled);
    m.X_scaled = m.scaler.is_none() ? r.X_filled.attr("copy")() : scale_rows(m.scaler, r.X_filled);
    return m;
}

// A sparse linear model on the scaled varying columns, then, outside cross-validation,
// description-length pruning of a model that does not keep its penalised estimates. The
// transform's input copy goes back once it is transformed, and when every column varies the
// model's columns are the scaled block itself: no further copy of the leaf's rows lives
// during the fit.
LeafModel linear_model(py::handle est, const TreeGrowth& growth, const LeafRows& r,
                       py::handle trunc_list, py::handle SSE_vec, const py::array& nc_ix,
                       int curr_depth) {
    const LeafOptions& opts = growth.leaf;
    const py::ssize_t p_nc = nc_ix.size();
    LeafModel m;
    m.scaler = fit_scaler(est, r.X_filled);
    m.X_scaled = m.scaler.is_none() ? r.X_filled.attr("copy")() : scale_rows(m.scaler, r.X_filled);
    py::object X_scaled_nc = p_nc == r.p ? m.X_scaled : columns(m.X_scaled, nc_ix);
    py::tuple fit = est.attr("_fit_leaf_model")(
        py::int_(r.n), py::int_(p_nc), trunc_list, X_scaled_nc, r.Y, r.Ymin, r.Ymax, r.sigma_YL,
        r.sigma_YH, SSE_vec, m.scaler, nc_ix, py::float_(opts.tolerance.at_depth(curr_depth)));
    if (fit.size() != 10) throw py::value_error("_fit_leaf_model must return ten results");
    m.betas = fit[0];
    m.betas_orig = fit[1];
    m.SSE_obj = fit[2];
    m.Y_hat = fit[3];
    py::object cols_ix = fit[5];
    m.yLB = fit[6];
    m.yUB = fit[7];
    m.trunc_star = fit[8];
    m.keepEN = fit[9];
    m.SST = sse(r.Y, py::float_(r.ybar));
    m.p_true = static_cast<long>(py::len(cols_ix));
    m.lorix_feats = cols_ix;
    if (opts.mdl_leaves && !truthy(m.keepEN) && !growth.inCV) {
        py::tuple pruned = est.attr("MDL_coef_pruning")(
            cols_ix, m.betas, m.betas_orig, m.Y_hat, m.SSE_obj, py::int_(r.n), py::int_(p_nc),
            X_scaled_nc, r.Y, trunc_list, r.Ymin, r.Ymax, r.sigma_YL, r.sigma_YH, SSE_vec,
            m.scaler, nc_ix, py::float_(m.SST));
        if (pruned.size() != 6) throw py::value_error("MDL_coef_pruning must return six results");
        m.betas = pruned[0];
        m.betas_orig = pruned[1];
        m.p_true = pruned[2].cast<long>();
        m.Y_hat = pruned[3];
        m.SSE_obj = pruned[4];
    }
    m.SSE = as_double(m.SSE_obj);
    return m;
}

// The model's R² and F-test p-value. "No spread" and "no error" are judged in the training
// target's unit, so that the same leaf reads the same in any unit.
std::pair<py::object, double> leaf_fit_statistics(py::handle est, const LeafRows& r,
                                                  const LeafModel& m) {
    const double SSR = m.SST - m.SSE;
    const double zero_square = target_square_floor(est, kLeafZeroSquare);
    py::object R2 = r2_value(SSR, m.SST, zero_square);
    double Fpval = 1.0;
    const long dfd = r.n - m.p_true - 1;
    if (dfd > 0 && m.p_true > 0 && m.SSE > zero_square) {
        const double F = (SSR / static_cast<double>(m.p_true)) / (m.SSE / static_cast<double>(dfd));
        Fpval = f_test_p_value(F, static_cast<double>(m.p_true), static_cast<double>(dfd));
    }
    return {R2, Fpval};
}

}  // namespace

py::object terminal_node(py::handle est, TreeGrowth& growth, py::handle dataset,
                         py::handle row_indices, int curr_depth, long node_id) {
    const LeafRows r = leaf_rows(est, growth, dataset);
    py::object trunc_list = growth.leaf.candidates();
    py::object SSE_vec = truncation_work_vector(est, growth, r.n, trunc_list);
    // Leaf learners' convergence warnings are silenced for the whole process.
    install_convergence_filter(growth);
    // Only the columns that vary among the node's filled rows enter its model.
    py::array nc_ix = non_constant_cols(r.X_filled);
    LeafModel m = nc_ix.size() == 0
                      ? mean_model(est, growth, r)
                      : linear_model(est, growth, r, trunc_list, SSE_vec, nc_ix, curr_depth);
    py::tuple top = get_topcorfeat(growth.leaf.feature_names,
                                   G("np").attr("column_stack")(py::make_tuple(r.X_filled, r.Y)));
    const auto [R2, Fpval] = leaf_fit_statistics(est, r, m);
    // Without scaling the node keeps neither a scaler nor scaled rows.
    if (growth.leaf.unscaled) {
        m.scaler = py::none();
        m.X_scaled = py::none();
    }
    py::dict f;
    f["betas"] = m.betas;
    f["betas_orig"] = m.betas_orig;
    f["p_true"] = py::int_(m.p_true);
    f["R2"] = R2;
    f["Fpval"] = py::float_(Fpval);
    f["SSE"] = m.SSE_obj;
    f["Y_hat"] = m.Y_hat;
    f["y_leaf"] = r.Y;
    f["ybar"] = py::float_(r.ybar);
    f["yLB"] = m.yLB;
    f["yUB"] = m.yUB;
    f["ymin"] = r.Ymin;
    f["ymax"] = r.Ymax;
    f["sigma_yL"] = r.sigma_YL;
    f["sigma_yH"] = r.sigma_YH;
    f["trunc_star"] = m.trunc_star;
    f["n"] = py::int_(r.n);
    f["row_indices"] = row_indices;
    f["X_node"] = r.X;
    f["X_node_scaled"] = m.X_scaled;
    f["scaler"] = m.scaler;
    f["nc_ix"] = nc_ix;
    f["topfeat"] = top[0];
    f["topcor"] = top[1];
    f["keepEN"] = m.keepEN;
    f["lorix_feats"] = m.lorix_feats;
    f["node_id"] = py::int_(node_id);
    return G("Node")(**f);
}

py::tuple build_tree(py::handle est, py::handle dataset, py::handle row_indices,
                     py::handle ref_ds, bool inCV, int curr_depth, double curr_R2,
                     long node_id) {
    TreeGrowth growth;
    growth.inCV = inCV;
    growth.rules = split_rules(est);
    growth.leaf = leaf_options(est);
    growth.ref_ds = py::reinterpret_borrow<py::object>(ref_ds);
    GrowthProgress progress(prints_progress(est));
    growth.progress = &progress;
    PlannedNode top(py::reinterpret_borrow<py::object>(dataset),
                    py::reinterpret_borrow<py::object>(row_indices), curr_depth, curr_R2);
    plan_splits(est, growth, top);
    growth.leaves_total = count_leaves(top);
    return assemble(est, growth, top, node_id);
}

py::object grow_tree(py::handle est, py::handle dataset, bool inCV) {
    FArray data = as_float_2d(dataset);
    py::object rows = G("np").attr("arange")(data.shape(0));
    return build_tree(est, dataset, rows, dataset, inCV)[0];
}

void generate_root_node(py::handle est, py::handle Y_copy, py::handle n, py::handle dataset,
                        py::handle dataset_noNAs, py::handle X_noNAs_LM_scaled,
                        py::handle scaler, py::handle keepEN, py::handle lorix_feats) {
    py::object np = G("np");
    py::object y = np.attr("asarray")(Y_copy, py::arg("dtype") = np.attr("float64"));
    const double ybar_LM = as_double(np.attr("mean")(y));
    py::object ds = np.attr("asarray")(dataset);
    py::object X_LM = first_columns(ds, ds.attr("shape")[py::int_(1)].cast<py::ssize_t>() - 1);
    py::tuple top = get_topcorfeat(est.attr("colnamesX"), dataset_noNAs);

    py::object betas_LM = est.attr("betas_LM");
    py::object slopes = np.attr("ravel")(betas_LM)[py::slice(1, PY_SSIZE_T_MAX, 1)];
    const long p_true = np.attr("count_nonzero")(slopes).cast<long>();
    const double n_rows = as_double(n);
    const double SST = as_double(np.attr("var")(y)) * n_rows;
    py::object SSE_LM = est.attr("SSE_LM");
    const double SSE = as_double(SSE_LM);
    const double SSR = SST - SSE;
    py::object R2 = r2_value(SSR, SST, 0.0);

    double Fpval;
    const double dfd = n_rows - static_cast<double>(p_true) - 1.0;
    if (p_true == 0) {
        Fpval = 1.0;
    } else if (dfd > 0) {
        // A perfect fit gives an infinite statistic and a p-value of 0.
        const double F = (SSR / static_cast<double>(p_true)) / (SSE / dfd);
        Fpval = precision_round(f_test_p_value(F, static_cast<double>(p_true), dfd));
    } else {
        Fpval = 0.0;
    }

    py::dict f;
    f["betas"] = betas_LM;
    f["betas_orig"] = est.attr("betas_LM_orig");
    f["p_true"] = py::int_(p_true);
    f["R2"] = R2;
    f["Fpval"] = py::float_(Fpval);
    f["SSE"] = SSE_LM;
    f["Y_hat"] = est.attr("Y_hat_LM");
    f["y_leaf"] = Y_copy;
    f["ybar"] = py::float_(ybar_LM);
    f["yLB"] = py::float_(std::max(as_double(est.attr("YLB_root")), as_double(est.attr("y_LB"))));
    f["yUB"] = py::float_(std::min(as_double(est.attr("YUB_root")), as_double(est.attr("y_UB"))));
    f["trunc_star"] = est.attr("trunc");
    f["n"] = n;
    f["row_indices"] = est.attr("row_indices");
    f["X_node"] = X_LM;
    f["X_node_scaled"] = X_noNAs_LM_scaled;
    f["scaler"] = scaler;
    f["nc_ix"] = est.attr("root_nc_ix");
    f["topfeat"] = top[0];
    f["topcor"] = top[1];
    f["keepEN"] = keepEN;
    f["lorix_feats"] = lorix_feats;
    py::setattr(est, "root", G("Node")(**f));
}

void define_tree_building_methods(py::dict ns) {
    def_method(
        ns, "_build_tree",
        [](py::object self, py::object dataset, py::object row_indices, py::object ref_ds,
           py::object inCV, int curr_depth, py::object curr_R2, long node_id) {
            return build_tree(self, dataset, row_indices, ref_ds, truthy(inCV), curr_depth,
                              as_double(curr_R2), node_id);
        },
        method_doc("_build_tree",
                   "dataset, row_indices, ref_ds, inCV=True, curr_depth=0, curr_R2=0, node_id=1",
                   "Grow the subtree of a node; returns (node, next_id)."),
        py::arg("dataset"), py::arg("row_indices"), py::arg("ref_ds"), py::arg("inCV") = true,
        py::arg("curr_depth") = 0, py::arg("curr_R2") = 0, py::arg("node_id") = 1);

    def_method(
        ns, "_generate_rootNode",
        [](py::object self, py::object Y_copy, py::object n, py::object dataset,
           py::object dataset_noNAs, py::object X_noNAs_LM_scaled, py::object scaler,
           py::object keepEN, py::object lorix_feats) {
            generate_root_node(self, Y_copy, n, dataset, dataset_noNAs, X_noNAs_LM_scaled,
                               scaler, keepEN, lorix_feats);
        },
        method_doc("_generate_rootNode",
                   "Y_copy, n, dataset, dataset_noNAs, X_noNAs_LM_scaled, scaler, keepEN, "
                   "lorix_feats",
                   "Store the root linear model of a depth-0 fit as a one-node tree."),
        py::arg("Y_copy"), py::arg("n"), py::arg("dataset"), py::arg("dataset_noNAs"),
        py::arg("X_noNAs_LM_scaled"), py::arg("scaler"), py::arg("keepEN"),
        py::arg("lorix_feats"));
}

}  // namespace moltra
