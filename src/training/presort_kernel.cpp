#include "training/presort_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/parallel_kernel.hpp"

namespace moltra {

namespace {

// An unsigned key whose order is the numbers' order: -0 and +0 share one key.
inline uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
}

struct Keyed {
    uint64_t key;
    int64_t row;
};

// Least-significant-digit radix sort, one byte per pass. Each pass is stable and the input is
// in row order, so ties stay in row order: the same order as sorting by (value, row). Passes
// whose byte is the same for every key are skipped.
void radix_sort(std::vector<Keyed>& a, std::vector<Keyed>& tmp) {
    const size_t n = a.size();
    tmp.resize(n);
    for (int shift = 0; shift < 64; shift += 8) {
        size_t count[256] = {};
        for (const Keyed& k : a) ++count[(k.key >> shift) & 0xff];
        if (count[(a[0].key >> shift) & 0xff] == n) continue;
        size_t start = 0;
        for (size_t& c : count) {
            const size_t here = c;
            c = start;
            start += here;
        }
        for (const Keyed& k : a) tmp[count[(k.key >> shift) & 0xff]++] = k;
        a.swap(tmp);
    }
}

// Below this many rows a comparison sort is as quick.
constexpr size_t kRadixRows = 2048;

}  // namespace

void presort_columns_kernel(const ConstStridedMap& data, const std::vector<int64_t*>& orders) {
    const Eigen::Index n = data.rows();
    // Each column's numbers sorted by (value, row): the row breaks ties, so the order is the
    // stable one by value. NaN rows follow in row order.
    // The columns are independent: each worker sorts in buffers of its own.
    const long p = static_cast<long>(orders.size());
    const int workers = parallel_workers(p, static_cast<double>(n));
    std::vector<std::vector<Keyed>> keyed_of(static_cast<size_t>(workers)),
        tmp_of(static_cast<size_t>(workers));
    run_tasks(
        p, workers,
        [&](int w, long col) {
            std::vector<Keyed>& keyed = keyed_of[static_cast<size_t>(w)];
            std::vector<Keyed>& tmp = tmp_of[static_cast<size_t>(w)];
            keyed.reserve(static_cast<size_t>(n));
            const Eigen::Index j = static_cast<Eigen::Index>(col);
            int64_t* order = orders[static_cast<size_t>(col)];
            keyed.clear();
            for (Eigen::Index i = 0; i < n; ++i) {
                const double v = data(i, j);
                if (!std::isnan(v)) keyed.push_back({order_key(v), static_cast<int64_t>(i)});
            }
            if (keyed.size() >= kRadixRows) {
                radix_sort(keyed, tmp);
            } else {
                std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
                    return a.key < b.key || (a.key == b.key && a.row < b.row);
                });
            }
            int64_t* out = order;
            for (const Keyed& kv : keyed) *out++ = kv.row;
            for (Eigen::Index i = 0; i < n; ++i) {
                if (std::isnan(data(i, j))) *out++ = static_cast<int64_t>(i);
            }
        });
}

}  // namespace moltra
