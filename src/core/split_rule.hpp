// The routing rule of a split, shared by every walk over a tree and by the kernels.
#pragma once

#include <cmath>

namespace moltra {

// Split types: 1 missing vs present (missing left), 2 present and <= threshold left,
// 3 missing or <= threshold left.
inline bool goes_left(int split_type, double threshold, double value) {
    const bool missing = std::isnan(value);
    switch (split_type) {
        case 1:
            return missing;
        case 2:
            return !missing && value <= threshold;
        default:
            return missing || value <= threshold;
    }
}

}  // namespace moltra
