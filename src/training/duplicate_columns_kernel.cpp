#include "training/duplicate_columns_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace moltra {

namespace {

// Bit pattern that equal cells share: every NaN is one value and -0.0 is 0.0.
inline uint64_t cell_bits(double v) {
    if (std::isnan(v)) return 0x7ff8000000000000ULL;
    if (v == 0.0) return 0;
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline bool cells_equal(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

std::vector<int64_t> find_repeated_columns(const ConstColMajorMap& values,
                                           const std::vector<int>& kind) {
    const Eigen::Index n = values.rows();
    const Eigen::Index m = values.cols();
    std::vector<int64_t> first_equal(static_cast<size_t>(m), -1);
    if (m < 2) return first_equal;

    // Hash every column once, so that only columns with the same hash are compared cell by cell.
    std::vector<uint64_t> hash(static_cast<size_t>(m));
    for (Eigen::Index j = 0; j < m; ++j) {
        uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(kind[static_cast<size_t>(j)]);
        const double* col = values.data() + j * n;
        for (Eigen::Index i = 0; i < n; ++i) {
            h ^= cell_bits(col[i]);
            h *= 1099511628211ULL;
            h ^= h >> 29;
        }
        hash[static_cast<size_t>(j)] = h;
    }
    std::vector<int64_t> order(static_cast<size_t>(m));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        return hash[a] != hash[b] ? hash[a] < hash[b] : a < b;
    });

    auto same = [&](int64_t a, int64_t b) {
        if (kind[a] != kind[b]) return false;
        const double* ca = values.data() + a * n;
        const double* cb = values.data() + b * n;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (!cells_equal(ca[i], cb[i])) return false;
        }
        return true;
    };

    size_t start = 0;
    while (start < order.size()) {
        size_t end = start + 1;
        while (end < order.size() && hash[order[end]] == hash[order[start]]) ++end;
        // Within a hash group columns are in ascending position, so the first match found
        // among the distinct columns kept so far is the leftmost.
        std::vector<int64_t> distinct;
        for (size_t k = start; k < end; ++k) {
            const int64_t j = order[k];
            bool matched = false;
            for (int64_t r : distinct) {
                if (same(r, j)) {
                    first_equal[j] = r;
                    matched = true;
                    break;
                }
            }
            if (!matched) distinct.push_back(j);
        }
        start = end;
    }
    return first_equal;
}

}  // namespace moltra
