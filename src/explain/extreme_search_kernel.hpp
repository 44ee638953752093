// Choice of the training rows with the highest and the lowest stored prediction.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <vector>

#include "explain/profile_search_kernel.hpp"

namespace moltra {

struct ExtremeRows {
    double max_pred = 0.0, min_pred = 0.0;
    long num_maxes = 0, num_mins = 0;
    long closest_max = 0, closest_min = 0;  // row positions
};

// Among the rows tied at the extreme, the one nearest to x in squared distance; a term that is
// not a number adds nothing, and equal distances go to the earlier row.
inline long nearest_tied_row(const Eigen::Ref<const ProfileRows>& rows,
                             const Eigen::Ref<const Eigen::VectorXd>& x,
                             const std::vector<long>& tied) {
    if (tied.size() == 1) return tied[0];
    long best = tied[0];
    double best_d = 0.0;
    for (size_t i = 0; i < tied.size(); ++i) {
        double s = 0.0;
        for (Eigen::Index j = 0; j < rows.cols(); ++j) {
            const double t = x[j] - rows(tied[i], j);
            if (!std::isnan(t)) s += t * t;
        }
        if (i == 0 || s < best_d) {
            best_d = s;
            best = tied[i];
        }
    }
    return best;
}

// Rows within `tolerance` (rounding noise) of an extreme count as tied at it.
inline ExtremeRows extreme_rows_kernel(const Eigen::Ref<const Eigen::VectorXd>& y_pred,
                                       const Eigen::Ref<const ProfileRows>& rows,
                                       const Eigen::Ref<const Eigen::VectorXd>& x,
                                       double tolerance = 0.0) {
    ExtremeRows out;
    out.max_pred = y_pred.maxCoeff();
    out.min_pred = y_pred.minCoeff();
    std::vector<long> maxes, mins;
    for (Eigen::Index i = 0; i < y_pred.size(); ++i) {
        if (y_pred[i] >= out.max_pred - tolerance) maxes.push_back(static_cast<long>(i));
        if (y_pred[i] <= out.min_pred + tolerance) mins.push_back(static_cast<long>(i));
    }
    out.num_maxes = static_cast<long>(maxes.size());
    out.num_mins = static_cast<long>(mins.size());
    out.closest_max = nearest_tied_row(rows, x, maxes);
    out.closest_min = nearest_tied_row(rows, x, mins);
    return out;
}

}  // namespace moltra
