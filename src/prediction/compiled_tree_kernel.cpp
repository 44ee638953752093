/*
 * Routes rows through the flat tree and evaluates the leaves they reach, using plain memory only,
 * so it can run without the GIL. predict_rows asks route_row for a node, maps it to a leaf index
 * and passes that to evaluate_leaf, which scales the cells, sums the terms and leaves blending and
 * clipping to finish_leaf. A row that reaches no model gets NaN.
 */
#include "prediction/compiled_tree_kernel.hpp"

#include "core/split_rule.hpp"

namespace moltra {

std::int32_t route_row(const CompiledTree& tree, const double* row) {
    std::int32_t at = 0;
    if (tree.n_nodes() == 0) return -1;
    // Terminates because compile_node stores children after their parent, so `at` grows at every
    // split.
    while (true) {
        switch (tree.kind[at]) {
            case NodeKind::Model:
                return at;
            case NodeKind::Stop:
                return -1;
            case NodeKind::Split:
                at = goes_left(tree.split_type[at], tree.threshold[at], row[tree.feature[at]])
                         ? tree.left[at]
                         : tree.right[at];
                break;
        }
    }
}

double evaluate_leaf(const CompiledTree& tree, std::int32_t leaf, const double* row,
                     const LeafSettings& s) {
    const bool fill = !s.fill.empty();
    double linear = tree.intercept[leaf];
    const ScaleForm form = tree.scale_form[leaf];
    for (std::int64_t k = tree.offset[leaf]; k < tree.offset[leaf + 1]; ++k) {
        const std::int32_t j = tree.used_col[k];
        double x = row[j];
        // Filled before scaling, and in a local copy, so route_row has still seen the cell as
        // missing.
        if (fill && std::isnan(x)) x = s.fill[j];
        // The same operations, in the same order, as the scaler's own transform.
        if (form == ScaleForm::CentreScale) {
            x = (x - tree.scale_a[k]) / tree.scale_b[k];
        } else if (form == ScaleForm::MulAdd) {
            x = x * tree.scale_a[k];
            x = x + tree.scale_b[k];
        }
        linear += x * tree.slope[k];
    }
    return finish_leaf(linear, tree.ybar[leaf], tree.p_true[leaf], tree.fpval[leaf],
                       tree.ylb[leaf], tree.yub[leaf], s);
}

void predict_rows(const CompiledTree& tree, const double* X, std::int64_t n,
                  const LeafSettings& s, double* out, std::int32_t* leaf_out) {
    const std::int64_t p = tree.n_features;
    for (std::int64_t i = 0; i < n; ++i) {
        const double* row = X + i * p;
        const std::int32_t node = route_row(tree, row);
        const std::int32_t leaf = node < 0 ? -1 : tree.leaf_of_node[node];
        out[i] = leaf < 0 ? NAN : evaluate_leaf(tree, leaf, row, s);
        if (leaf_out) leaf_out[i] = leaf;
    }
}

}  // namespace moltra
