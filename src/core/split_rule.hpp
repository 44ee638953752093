// The rules of a split, shared by every walk over a tree, by tree building and by the kernels:
// the kinds of split and their routing, which nodes may split and be searched, which children
// a candidate may leave, and when a column's distinct values are thinned. Plain C++.
#pragma once

#include <cmath>

namespace moltra {

// The split types, as Nodes store them (0: none). The missingness split sends the missing rows
// left and the present rows right; the other two send the present rows at or below the
// threshold left, and the missing rows right (kMissingRight) or left (kMissingLeft).
enum SplitType : int { kNoSplit = 0, kMissingnessSplit = 1, kMissingRight = 2, kMissingLeft = 3 };

inline bool goes_left(int split_type, double threshold, double value) {
    const bool missing = std::isnan(value);
    switch (split_type) {
        case kMissingnessSplit:
            return missing;
        case kMissingRight:
            return !missing && value <= threshold;
        default:
            return missing || value <= threshold;
    }
}

// A child holds more rows than its fit has coefficients (an intercept and one slope per
// feature), so that every candidate's children can be fitted.
inline bool split_child_admitted(long rows, long num_features) { return rows > num_features + 1; }

// A node has candidates when it has a feature and its rows can leave two admitted children.
inline bool split_has_candidates(long num_rows, long num_features) {
    return num_features > 0 && split_child_admitted(num_rows / 2, num_features);
}

// The stopping rules of a growth and the depth rules of a search. A node may split when it has
// more rows than min_samples_split, lies above the depth limit (when there is one) and its R²
// is below stoppingR2. (min_samples_split is read only where a tree is grown.)
struct SplitRules {
    double min_samples_split = 0.0;
    bool has_max_depth = false;  // max_depth None leaves the depth to the other rules
    double max_depth = 0.0;
    double stoppingR2 = 0.95;

    bool allow(long num_samples, int curr_depth, double curr_R2) const {
        if (!(static_cast<double>(num_samples) > min_samples_split)) return false;
        if (!within_depth(curr_depth)) return false;
        return curr_R2 < stoppingR2;
    }

    // A node at this depth lies above the depth limit.
    bool within_depth(int curr_depth) const {
        return !has_max_depth || static_cast<double>(curr_depth) < max_depth;
    }

    // Whether a column of num_unique distinct values (one more for a missing value) keeps
    // only every second of them: always above 10 in cross-validation; else by a budget that
    // halves with each level, ten times larger at the root and at the last level searched.
    bool thins(long num_unique, long num_features, bool inCV, int curr_depth) const {
        const double u = static_cast<double>(num_unique);
        const double up = u * static_cast<double>(num_features);
        if (inCV) return num_unique > 10;
        const double scale = std::pow(2.0, curr_depth);
        if (curr_depth == 0 || (has_max_depth && curr_depth + 1.0 == max_depth)) {
            return u > 250.0 / scale && up > 1000.0 / scale;
        }
        return u > 25.0 / scale && up > 100.0 / scale;
    }
};

}  // namespace moltra
