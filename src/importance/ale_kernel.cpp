/*
 * Turns one feature's values and a model's predictions into an accumulated local effect curve,
 * without calling the model. A continuous feature goes through ale_edges, ale_interval_codes and
 * ale_interval_ends to ale_continuous_effect, a discrete one through ale_level_codes and
 * ale_level_moves to ale_discrete_effect; ale_moved_rows builds the tables to predict on in
 * between. Both effect builders group the prediction changes with ale_group_moments, accumulate
 * the means and subtract a row-weighted centre. No state is shared, but the codes passed to a
 * later step must come from the same edges or levels.
 */
#include "importance/ale_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace moltra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sum with missing values counted as 0 (the data-frame library's skipping sum).
double skipping_pairwise_sum(std::vector<double> v) {
    // The vector is taken by value, so zeroing the missing entries leaves the caller's terms as
    // they were.
    for (double& a : v) {
        if (std::isnan(a)) a = 0.0;
    }
    return pairwise_sum(v.data(), v.size());
}

// Accumulates in place, leaving missing entries missing and the running total untouched by
// them.
void skipping_cumsum(std::vector<double>& v) {
    double total = 0.0;
    for (double& a : v) {
        // A gap does not reset the total: {1, NaN, 2} becomes {1, NaN, 3}.
        if (std::isnan(a)) continue;
        total += a;
        a = total;
    }
}

}  // namespace

// Adds short runs directly and splits longer ones in two, so rounding error grows far more slowly
// than in one running sum. The grouping of the additions decides the last bits of the result, so
// reordering them changes totals.
double pairwise_sum(const double* v, std::size_t n) {
    constexpr std::size_t kBlock = 128;
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += v[i];
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = v[j];
        std::size_t i = 8;
        // The bound is n rounded down to a multiple of 8. With n = 21 the eight sums take entries
        // 0 to 15 and the tail loop below adds 16 to 20 one by one.
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += v[i + static_cast<std::size_t>(j)];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += v[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // Keeps the left part a multiple of 8 long. For n = 300 the half 150 becomes 144, leaving 156
    // on the right; since n is above 128 here, both parts are non-empty and shorter than n, so the
    // recursion ends.
    n2 -= n2 % 8;
    return pairwise_sum(v, n2) + pairwise_sum(v + n2, n - n2);
}

std::vector<double> ale_column(const double* M, std::size_t n, std::size_t p, std::size_t j) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = M[i * p + j];
    return x;
}

void ale_moved_rows(const double* M, std::size_t n, std::size_t p, std::size_t j,
                    const char* keep, const double* value, double* out) {
    std::size_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Skipped rows advance i but not r, so `value` is read by copied row and not by row of M.
        // `out` needs room for p entries per kept row.
        if (keep != nullptr && !keep[i]) continue;
        double* row = out + r * p;
        std::copy(M + i * p, M + (i + 1) * p, row);
        row[j] = value[r];
        ++r;
    }
}

double ale_smallest_gap(const double* x, std::size_t n) {
    // After sorting, the smallest positive distance must lie between neighbours, so one pass
    // replaces comparing all pairs. Ties give a distance of 0 and are passed over: {3, 1, 1}
    // yields 2.
    std::vector<double> sorted(x, x + n);
    std::sort(sorted.begin(), sorted.end());
    double gap = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < n; ++k) {
        const double d = std::abs(sorted[k - 1] - sorted[k]);
        if (d > 0 && d < gap) gap = d;
    }
    return gap;
}

// Needs at least one value and a grid_size of 1 or more. For the values 1 to 5 and grid_size 4, h
// is 1, 2 and 3 at the inner quantiles, which picks 1, 2 and 3; with the extremes and after
// removing repeats the edges are {1, 2, 3, 5}.
std::vector<double> ale_edges(const double* x, std::size_t n, long grid_size) {
    std::vector<double> sorted(x, x + n);
    std::sort(sorted.begin(), sorted.end());
    const double lowest = sorted.front();
    const double highest = sorted.back();
    std::vector<double> edges;
    edges.reserve(static_cast<std::size_t>(grid_size) + 2);
    edges.push_back(lowest);
    // Type-1 quantile at q: with h = (n - 1) q, the value at floor(h) when h has a fraction,
    // otherwise the one before it; the probabilities 0 and 1 give the extremes.
    const double last = static_cast<double>(n - 1);
    const double step = 1.0 / static_cast<double>(grid_size);
    for (long k = 0; k <= grid_size; ++k) {
        if (k == 0) {
            edges.push_back(lowest);
            continue;
        }
        if (k == grid_size) {
            edges.push_back(highest);
            continue;
        }
        const double h = last * (static_cast<double>(k) * step);
        const auto j = static_cast<std::size_t>(h);
        if (h - static_cast<double>(j) != 0.0) {
            edges.push_back(sorted[j]);
        } else {
            edges.push_back(j == 0 ? 0.0 : sorted[j - 1]);
        }
    }
    std::sort(edges.begin(), edges.end());
    // Heavily tied values make several quantiles coincide. Dropping the repeats leaves fewer than
    // grid_size intervals, but none of zero width.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

void ale_interval_codes(const double* x, std::size_t n, const std::vector<double>& edges,
                        std::int32_t* code) {
    const std::size_t m = edges.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        // Written as a negated range test so that NaN, which fails both comparisons, also gets -1.
        if (m < 2 || !(v >= edges.front() && v <= edges.back())) {
            code[i] = -1;
            continue;
        }
        // First edge not below v: v lies in (edges[k - 1], edges[k]].
        auto k = static_cast<std::int32_t>(std::lower_bound(edges.begin(), edges.end(), v) -
                                           edges.begin());
        // lower_bound returns 0 just for the lowest edge itself, which joins the first interval.
        // With edges {1, 2, 3, 5}, the values 1 and 2 get code 0, 2.5 gets 1 and 5 gets 2.
        code[i] = k == 0 ? 0 : k - 1;
    }
}

void ale_interval_ends(const std::vector<double>& edges, const std::int32_t* code, std::size_t n,
                       double* lower, double* upper) {
    for (std::size_t i = 0; i < n; ++i) {
        // Codes must be 0 or more here: a -1 from ale_interval_codes would turn into a huge
        // unsigned index.
        const auto k = static_cast<std::size_t>(code[i]);
        lower[i] = edges[k];
        upper[i] = edges[k + 1];
    }
}

AleLevelMoves ale_level_moves(const std::vector<double>& levels, const std::int32_t* code,
                              std::size_t n) {
    // With levels {1, 2, 5} and codes {0, 2, 1}, below_top is {1, 0, 1} with up {2, 5}, and
    // above_lowest is {0, 1, 1} with down {2, 1}. The flags and values fit the `keep` and `value`
    // arguments of ale_moved_rows.
    const auto top = static_cast<std::int32_t>(levels.size() - 1);
    AleLevelMoves out;
    out.below_top.resize(n);
    out.above_lowest.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(code[i]);
        out.below_top[i] = code[i] != top;
        out.above_lowest[i] = code[i] != 0;
        if (out.below_top[i]) out.up.push_back(levels[k + 1]);
        if (out.above_lowest[i]) out.down.push_back(levels[k - 1]);
    }
    return out;
}

void ale_level_codes(const double* x, std::size_t n, const std::vector<double>& levels,
                     std::int32_t* code) {
    for (std::size_t i = 0; i < n; ++i) {
        // The position is exact for values that occur in `levels`. A value between two levels gets
        // the upper one's position, and one above them all gets levels.size(), which is no valid
        // level.
        code[i] = static_cast<std::int32_t>(
            std::lower_bound(levels.begin(), levels.end(), x[i]) - levels.begin());
    }
}

AleGroupMoments ale_group_moments(const double* value, const std::int32_t* key, std::size_t n,
                                  std::size_t n_groups) {
    AleGroupMoments out;
    out.rows.assign(n_groups, 0);
    out.mean.assign(n_groups, kNaN);
    out.sd.assign(n_groups, kNaN);
    // `comp` holds the rounding error of each group's last addition, which is taken off the next
    // value, so small changes are not lost against a large sum.
    std::vector<double> sum(n_groups, 0.0), comp(n_groups, 0.0);
    std::vector<long> valid(n_groups, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = static_cast<std::size_t>(key[i]);
        ++out.rows[g];
        const double v = value[i];
        if (std::isnan(v)) continue;
        ++valid[g];
        const double y = v - comp[g];
        const double t = sum[g] + y;
        comp[g] = t - sum[g] - y;
        // Once a sum is infinite the correction becomes inf - inf, which is NaN. Resetting it
        // keeps the sum infinite instead of letting the next value turn it into NaN.
        if (std::isnan(comp[g])) comp[g] = 0.0;
        sum[g] = t;
    }
    // Values of each group side by side, in row order, for the two-pass deviation.
    std::vector<std::size_t> start(n_groups + 1, 0);
    // Running row counts give each group its own slice of `packed`, from start[g] up to start[g +
    // 1], missing values included.
    for (std::size_t g = 0; g < n_groups; ++g) start[g + 1] = start[g] + out.rows[g];
    std::vector<double> packed(n);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = static_cast<std::size_t>(key[i]);
        packed[fill[g]++] = std::isnan(value[i]) ? 0.0 : value[i];
    }
    for (std::size_t g = 0; g < n_groups; ++g) {
        if (valid[g] > 0) out.mean[g] = sum[g] / static_cast<double>(valid[g]);
        // The divisor below is valid[g] - 1, so a group with fewer than two values keeps the NaN
        // set at the start.
        if (valid[g] < 2) continue;
        const double* v = packed.data() + start[g];
        const std::size_t len = start[g + 1] - start[g];
        // The deviation uses its own pairwise average and not the compensated mean stored above;
        // the two can differ in the last bits. For {1, 3, NaN} the average is 2, the squares are
        // {1, 1, 0} once the missing one is cleared, and the deviation is the root of 2 / 1.
        const double avg = pairwise_sum(v, len) / static_cast<double>(valid[g]);
        std::vector<double> sq(len);
        for (std::size_t i = 0; i < len; ++i) {
            const double d = avg - v[i];
            sq[i] = d * d;
        }
        if (valid[g] < static_cast<long>(len)) {
            // Missing values were packed as 0: their squares must not count.
            std::size_t at = 0;
            // Walks the rows in the same order as the packing loop, so `at` names the slot this
            // row's value received.
            for (std::size_t i = 0; i < n; ++i) {
                if (static_cast<std::size_t>(key[i]) != g) continue;
                if (std::isnan(value[i])) sq[at] = 0.0;
                ++at;
            }
        }
        out.sd[g] = std::sqrt(pairwise_sum(sq.data(), len) / static_cast<double>(valid[g] - 1));
    }
    return out;
}

AleEffect ale_continuous_effect(const std::vector<double>& edges, const std::int32_t* code,
                                const double* lower, const double* upper, std::size_t n) {
    const std::size_t intervals = edges.size() - 1;
    std::vector<double> delta(n);
    // `lower` and `upper` are predictions with the feature moved to the interval's ends, not the
    // edges that ale_interval_ends returns.
    for (std::size_t i = 0; i < n; ++i) delta[i] = upper[i] - lower[i];
    const AleGroupMoments g = ale_group_moments(delta.data(), code, n, intervals);

    AleEffect out;
    out.grid.push_back(edges.front());
    out.eff.push_back(0.0);
    out.size.push_back(0.0);
    out.sd.push_back(kNaN);
    out.rows.push_back(0);
    std::vector<double> means;
    for (std::size_t k = 0; k < intervals; ++k) {
        // An empty interval adds no grid point, so from here on entry k of `means` belongs to
        // entry k + 1 of the output vectors and not to interval k.
        if (g.rows[k] == 0) continue;
        out.grid.push_back(edges[k + 1]);
        means.push_back(g.mean[k]);
        out.size.push_back(static_cast<double>(g.rows[k]));
        out.sd.push_back(g.sd[k]);
        out.rows.push_back(g.rows[k]);
    }
    skipping_cumsum(means);
    out.eff.insert(out.eff.end(), means.begin(), means.end());

    // Row-weighted average of each interval's two ends, the lowest edge's own row last (it
    // weighs nothing).
    const std::size_t m = means.size();
    std::vector<double> terms(m + 1);
    for (std::size_t k = 0; k < m; ++k) {
        const double previous = k == 0 ? 0.0 : means[k - 1];
        // With mean changes 2 and -1 over 3 rows and 1 row, the accumulated values are 2 and 1,
        // the terms 3 and 1.5 and the centre 4.5 / 4 = 1.125. The curve {0, 2, 1} then becomes
        // {-1.125, 0.875, -0.125}.
        terms[k] = (means[k] + previous) / 2.0 * out.size[k + 1];
    }
    terms[m] = (0.0 + (m > 0 ? means[m - 1] : 0.0)) / 2.0 * 0.0;
    std::vector<double> sizes(out.size.begin() + 1, out.size.end());
    sizes.push_back(0.0);
    const double centre = skipping_pairwise_sum(terms) / pairwise_sum(sizes.data(), sizes.size());
    for (double& e : out.eff) e -= centre;
    return out;
}

AleEffect ale_discrete_effect(const std::vector<double>& levels, const std::int32_t* code,
                              const double* y, const double* y_up, const double* y_down,
                              std::size_t n) {
    const std::size_t K = levels.size();
    const auto top = static_cast<std::int32_t>(K - 1);
    // Changes into a level: from the level below moved up, then from the level itself moved
    // down, in that order.
    std::vector<double> delta;
    std::vector<std::int32_t> key;
    delta.reserve(2 * n);
    key.reserve(2 * n);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (code[i] == top) continue;
        // `y_up` has entries just for rows below the top level, so it is read with its own counter
        // while y follows i. The change is filed under the level moved into, hence code + 1.
        delta.push_back(y_up[at++] - y[i]);
        key.push_back(code[i] + 1);
    }
    at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (code[i] == 0) continue;
        delta.push_back(y[i] - y_down[at++]);
        key.push_back(code[i]);
    }
    const AleGroupMoments g = ale_group_moments(delta.data(), key.data(), delta.size(), K);

    std::vector<long> counts(K, 0);
    for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(code[i])];

    AleEffect out;
    out.grid = levels;
    // Group 0 is skipped because no change leads into the lowest level: the first loop files under
    // 1 or more and the second leaves code 0 out.
    std::vector<double> means(g.mean.begin() + 1, g.mean.end());
    skipping_cumsum(means);
    out.eff.push_back(0.0);
    out.eff.insert(out.eff.end(), means.begin(), means.end());
    double centre = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        // With 3 rows on the lower of two levels, 1 on the upper and a mean change of 2, the
        // centre is 2 * 1/4 = 0.5 and the curve {-0.5, 1.5}.
        centre += out.eff[k] * (static_cast<double>(counts[k]) / static_cast<double>(n));
    }
    for (double& e : out.eff) e -= centre;
    for (std::size_t k = 0; k < K; ++k) {
        // `size` counts the rows on the level, while `rows` counts the changes into it, which come
        // from that level and the one below. In the case of 3 and 1 rows the upper level has size
        // 1 but 4 changes.
        out.size.push_back(static_cast<double>(counts[k]));
        out.sd.push_back(k == 0 ? kNaN : g.sd[k]);
        out.rows.push_back(k == 0 ? 0 : g.rows[k]);
    }
    return out;
}

}  // namespace moltra
