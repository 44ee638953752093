// A fitted tree in flat typed arrays, and the routing and leaf evaluation that run on it
// without the interpreter. Nodes are stored in preorder with the root at position 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace moltra {

enum class NodeKind : std::int8_t {
    Split = 0,  // route on split_type / feature / threshold
    Model = 1,  // evaluate the leaf model `leaf_of_node`
    Stop = 2,   // no model and no usable split (or a leaf whose model cannot be evaluated): NaN
};

// How a leaf turns a raw cell into the value its slopes act on.
enum class ScaleForm : std::int8_t {
    Raw = 0,          // unscaled
    CentreScale = 1,  // (x - a) / b  (robust and standard scalers)
    MulAdd = 2,       // x * a + b    (min-max scaler)
};

struct CompiledTree {
    int n_features = 0;

    // Per node.
    std::vector<NodeKind> kind;
    std::vector<std::int8_t> split_type;
    std::vector<std::int32_t> feature;
    std::vector<double> threshold;
    std::vector<std::int32_t> left, right;
    std::vector<std::int32_t> leaf_of_node;  // -1 unless kind == Model

    // Per leaf; the used columns of leaf l are [offset[l], offset[l + 1]).
    std::vector<double> intercept, ybar, fpval, ylb, yub;
    std::vector<std::int64_t> p_true;
    std::vector<ScaleForm> scale_form;
    std::vector<std::int64_t> offset{0};
    std::vector<std::int32_t> used_col;
    std::vector<double> slope, scale_a, scale_b;

    std::int32_t n_nodes() const { return static_cast<std::int32_t>(kind.size()); }
    std::int32_t n_leaves() const { return static_cast<std::int32_t>(intercept.size()); }
};

// What the estimator contributes at prediction time besides the tree.
struct LeafSettings {
    double psi = 1.0;
    double y_LB = -INFINITY;
    double y_UB = INFINITY;
    bool truncation = true;
    // One fill value per feature column (NaN: never filled, e.g. categorical); empty when the
    // training features had no missing cell.
    std::vector<double> fill;
};

// Blend toward the node mean when the F-test is weak, then clip to the node's and the user's
// bounds (upper bounds first, the lower ones win). A NaN linear part stays NaN: the row could
// not be evaluated, and a bound would pretend otherwise.
inline double finish_leaf(double linear, double ybar, std::int64_t p_true, double fpval,
                          double ylb, double yub, const LeafSettings& s) {
    double out = linear;
    if (p_true > 0 && fpval > s.psi) {
        out = ybar * fpval + out * (1.0 - fpval);
    } else if (p_true == 0) {
        out = ybar;
    }
    if (!s.truncation || std::isnan(out)) return out;
    // min/max keeping the first operand unless the next compares strictly better, so NaN
    // bounds behave the same way they do in the interpreter's min() and max().
    auto pmin = [](double a, double b) { return b < a ? b : a; };
    auto pmax = [](double a, double b) { return b > a ? b : a; };
    const double upper = pmin(pmin(out, yub), s.y_UB);
    return pmax(pmax(ylb, s.y_LB), upper);
}

// The node index a row reaches, or -1 when it stops without a model. `row` holds
// n_features cells (unfilled: missing values follow their split type).
std::int32_t route_row(const CompiledTree& tree, const double* row);

// Evaluates leaf `leaf` for `row` (filled inside, the row itself is not changed).
double evaluate_leaf(const CompiledTree& tree, std::int32_t leaf, const double* row,
                     const LeafSettings& s);

// Predicts n rows of a C-contiguous n x n_features block. `leaf_out`, when not null,
// receives each row's leaf index (-1 when the row reached no model).
void predict_rows(const CompiledTree& tree, const double* X, std::int64_t n,
                  const LeafSettings& s, double* out, std::int32_t* leaf_out);

// NumPy's clip: below lo becomes lo, then above hi becomes hi; NaN stays NaN.
inline double clip_value(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

}  // namespace moltra
