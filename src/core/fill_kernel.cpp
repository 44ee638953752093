/*
 * Computes column statistics that skip NaN, writes given values into NaN cells, and fits, applies
 * and undoes affine column scaling. Statistics and filling are matched by position, so both steps
 * need the same column list in the same order. A robust fit yields a centre and a scale per
 * column, which play the parts of a and b in the CenterDivide form. One ScalerParams must serve
 * both for scaling the rows and for turning the coefficients back, or the two no longer cancel.
 * The functions keep no state between calls.
 */
#include "core/fill_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/parallel_kernel.hpp"

namespace moltra {

// The match is exact, so "Median" fails. On failure `out` is left untouched and must not be read.
bool parse_col_stat(const std::string& lowered, ColStat& out) {
    if (lowered == "median") out = ColStat::Median;
    else if (lowered == "mean") out = ColStat::Mean;
    else if (lowered == "mode") out = ColStat::Mode;
    else if (lowered == "sd") out = ColStat::Sd;
    else if (lowered == "min") out = ColStat::Min;
    else if (lowered == "max") out = ColStat::Max;
    else return false;
    return true;
}

namespace {

// Needs a non-empty vector, since zero values would give 0 / 0; stat_of returns before the call in
// that case.
double mean_of(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Takes the values by non-const reference because the median and the mode reorder them in place.
// The caller must not rely on their order afterwards.
double stat_of(std::vector<double>& v, ColStat stat) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    const size_t n = v.size();
    switch (stat) {
        case ColStat::Mean:
            return mean_of(v);
        case ColStat::Sd: {
            const double m = mean_of(v);
            double ss = 0.0;
            for (double x : v) ss += (x - m) * (x - m);
            // Divides by n, not n - 1: the values 1 and 3 give sqrt(2 / 2) = 1, and a single value
            // gives 0.
            return std::sqrt(ss / static_cast<double>(n));
        }
        case ColStat::Min:
            return *std::min_element(v.begin(), v.end());
        case ColStat::Max:
            return *std::max_element(v.begin(), v.end());
        case ColStat::Median: {
            const size_t mid = n / 2;
            // A partial selection is enough: everything before `mid` is then no larger than
            // v[mid], so the lower middle value is the maximum of that part. For 4, 1, 3, 2 the
            // upper is 3, the lower 2 and the median 2.5.
            std::nth_element(v.begin(), v.begin() + mid, v.end());
            const double upper = v[mid];
            if (n % 2 == 1) return upper;
            const double lower = *std::max_element(v.begin(), v.begin() + mid);
            return (lower + upper) / 2.0;  // as NumPy's median
        }
        case ColStat::Mode: {
            // Sorted runs: the first longest run holds the smallest of the most frequent values.
            std::sort(v.begin(), v.end());
            double best = v[0];
            size_t best_len = 0;
            // Relies on v holding no NaN. A NaN does not equal itself, so j would stay at i and
            // the loop would never end; column_stats_kernel leaves them out.
            for (size_t i = 0; i < n;) {
                size_t j = i;
                while (j < n && v[j] == v[i]) ++j;
                // Strictly longer, so that a tie keeps the earlier run: 2, 2, 5, 5, 9 gives 2.
                if (j - i > best_len) {
                    best_len = j - i;
                    best = v[i];
                }
                i = j;
            }
            return best;
        }
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

Eigen::VectorXd column_stats_kernel(const ConstRowMap& X, const ColumnList& cols, ColStat stat) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(cols.size()));
    std::vector<double> buf;
    buf.reserve(static_cast<size_t>(X.rows()));
    for (size_t k = 0; k < cols.size(); ++k) {
        // clear() keeps the capacity reserved above, so no column allocates again. Refilling also
        // makes it harmless that stat_of reordered the previous column's values.
        buf.clear();
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            const double x = X(i, cols[k]);
            if (!std::isnan(x)) buf.push_back(x);
        }
        out(static_cast<Eigen::Index>(k)) = stat_of(buf, stat);
    }
    return out;
}

// Reads size() cells straight from data(), which requires a map without gaps between its rows.
// Stops at the first NaN; an empty matrix gives false.
bool has_missing_kernel(const ConstRowMap& X) {
    const double* d = X.data();
    const Eigen::Index total = X.size();
    for (Eigen::Index i = 0; i < total; ++i) {
        if (std::isnan(d[i])) return true;
    }
    return false;
}

Eigen::Index fill_missing_kernel(Eigen::Ref<RowMatrix> X, const ColumnList& cols,
                                 const Eigen::VectorXd& values) {
    Eigen::Index filled = 0;
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        for (size_t k = 0; k < cols.size(); ++k) {
            double& cell = X(i, cols[k]);
            if (std::isnan(cell)) {
                // The reference writes into the caller's matrix. A NaN in `values` leaves the cell
                // missing but still adds to the count.
                cell = values(static_cast<Eigen::Index>(k));
                ++filled;
            }
        }
    }
    return filled;
}

namespace {

// NumPy's linear percentile: index (n - 1) q, interpolated between its two neighbours.
struct PercentilePlace {
    // Index of the lower neighbour in sorted order.
    size_t lo;
    // Fraction of the way from the lower to the upper neighbour, in [0, 1).
    double t;
    bool last;  // at or beyond the last index: the largest value
};

PercentilePlace percentile_place(size_t n, double q) {
    const auto nd = static_cast<double>(n);
    const double virtual_index = (nd - 1) * q;
    // A single row lands here for any q, since 0 >= 0. This keeps percentile_value from reading
    // ordered[lo + 1] past the end.
    if (virtual_index >= nd - 1) return {n - 1, 0.0, true};
    const double previous = std::floor(virtual_index);
    return {static_cast<size_t>(previous), virtual_index - previous, false};
}

// Only positions lo and lo + 1 need to hold their sorted values; the rest may be in any order.
double percentile_value(const std::vector<double>& ordered, const PercentilePlace& at) {
    if (at.last) return ordered[at.lo];
    const double a = ordered[at.lo], b = ordered[at.lo + 1], t = at.t;
    const double diff_b_a = b - a;
    // Measures from the nearer neighbour, as NumPy does; the two forms can differ in the last bit.
    // For 1, 2, 3, 4 at q = 0.25, t is 0.75 and the result is 2 - 1 * 0.25 = 1.75.
    return t >= 0.5 ? b - diff_b_a * (1 - t) : a + diff_b_a * t;
}

}  // namespace

void robust_scaler_fit_kernel(const ConstStridedMap& X, Eigen::VectorXd& center,
                              Eigen::VectorXd& scale) {
    const Eigen::Index n = X.rows(), p = X.cols();
    center.resize(p);
    scale.resize(p);
    const auto count = static_cast<size_t>(n);
    // The two middle positions: 1 and 2 for four rows, 2 and 2 for five. With no rows h - 1 would
    // wrap around, hence the need for at least one.
    const size_t h = count / 2, h_low = count % 2 == 1 ? h : h - 1;
    const PercentilePlace q25 = percentile_place(count, 0.25), q75 = percentile_place(count, 0.75);
    // Only these order statistics are read; selecting them in increasing order leaves each one
    // in its sorted place.
    std::vector<size_t> needed = {h_low, h, q25.lo, q75.lo};
    // The upper neighbour is added only where it will be read. For 100 rows the full list becomes
    // 24, 25, 49, 50, 74, 75.
    if (!q25.last) needed.push_back(q25.lo + 1);
    if (!q75.last) needed.push_back(q75.lo + 1);
    std::sort(needed.begin(), needed.end());
    // Duplicates must go: after position k is placed the search starts at k + 1, so a second k
    // would lie before its own range.
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    // The columns are independent: each worker selects in a copy of its own.
    const int workers = parallel_workers(p, static_cast<double>(n));
    // One buffer per worker, reused from column to column. Tasks write only their own center(j)
    // and scale(j), so no lock is needed.
    std::vector<std::vector<double>> copies(static_cast<size_t>(workers));
    run_tasks(
        p, workers,
        [&](int w, long j) {
            std::vector<double>& v = copies[static_cast<size_t>(w)];
            v.resize(count);
            bool negative_zero = false;
            for (Eigen::Index i = 0; i < n; ++i) {
                const double x = X(i, j);
                v[static_cast<size_t>(i)] = x;
                negative_zero = negative_zero || (x == 0.0 && std::signbit(x));
            }
            size_t from = 0;
            for (size_t k : needed) {
                const auto first = v.begin() + static_cast<std::ptrdiff_t>(from);
                // The next order statistic is the smallest of what remains: one scan. Equal
                // values then have equal bits, so any selection gives the same statistics; with
                // both signed zeros present, the zero chosen is left to the selections used
                // before.
                if (k == from && !negative_zero) {
                    std::iter_swap(first, std::min_element(first, v.end()));
                } else {
                    std::nth_element(first, v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
                }
                // Positions up to k now hold values no larger than the rest, so the next selection
                // can leave them alone and search a shorter range.
                from = k + 1;
            }
            center(j) = (v[h_low] + v[h]) / 2.0;
            const double spread = percentile_value(v, q75) - percentile_value(v, q25);
            if (spread == 0.0) {
                // Nine zeros and one 10 have both quartiles at 0; the mean is 1, the squares sum
                // to 90, and the scale becomes sqrt(90 / 10) = 3. A constant column returns 0 and
                // gets 1, which avoids a division by zero.
                const double sd = zero_iqr_spread(X.col(j));
                scale(j) = sd > 0.0 ? sd : 1.0;
            } else {
                // A tiny non-zero spread is treated as rounding residue; dividing by it would blow
                // that residue up.
                scale(j) = spread < 10 * std::numeric_limits<double>::epsilon() ? 1.0 : spread;
            }
        });
}

double zero_iqr_spread(const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>& x) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0.0;
    Eigen::Index m = 0;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const double v = x(i);
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        ++m;
    }
    // Equal cells have no spread, whatever residue their rounded mean would leave.
    if (m == 0 || !(hi > lo)) return 0.0;
    const double mean = sum / static_cast<double>(m);
    double ss = 0.0;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const double v = x(i);
        if (!std::isnan(v)) ss += (v - mean) * (v - mean);
    }
    const double sd = std::sqrt(ss / static_cast<double>(m));
    // Very large cells can overflow the sums. The result 0 then makes robust_scaler_fit_kernel
    // fall back to a scale of 1.
    return std::isfinite(sd) ? sd : 0.0;
}

ScalerParams select_scaler_columns(const ScalerParams& sp, const ColumnList& cols) {
    ScalerParams out;
    out.form = sp.form;
    // Identity may carry empty a and b, so it has to return before they are indexed.
    if (sp.form == ScalerParams::Form::Identity) return out;
    const auto m = static_cast<Eigen::Index>(cols.size());
    out.a.resize(m);
    out.b.resize(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        out.a(k) = sp.a(cols[static_cast<size_t>(k)]);
        out.b(k) = sp.b(cols[static_cast<size_t>(k)]);
    }
    return out;
}

// Copies first and then scales in place, one row at a time. `out` must already have the shape of
// X, since a Ref to a caller's matrix cannot be resized.
void scale_rows_kernel(const ConstRowMap& X, const ScalerParams& sp, Eigen::Ref<RowMatrix> out) {
    out = X;
    switch (sp.form) {
        case ScalerParams::Form::Identity:
            return;
        case ScalerParams::Form::CenterDivide:
            for (Eigen::Index i = 0; i < out.rows(); ++i) {
                out.row(i) = (out.row(i) - sp.a.transpose()).cwiseQuotient(sp.b.transpose());
            }
            return;
        case ScalerParams::Form::MultiplyAdd:
            for (Eigen::Index i = 0; i < out.rows(); ++i) {
                out.row(i) = out.row(i).cwiseProduct(sp.a.transpose()) + sp.b.transpose();
            }
            return;
    }
}

Eigen::VectorXd unscale_betas_kernel(double intercept, const Eigen::Ref<const Eigen::VectorXd>& coefs,
                                     const ScalerParams& sp) {
    const Eigen::Index p = coefs.size();
    Eigen::VectorXd out(p + 1);
    out(0) = intercept;
    out.tail(p) = coefs;
    // A model without slopes is its intercept alone, and the scaler's parameters are not read.
    if (p == 0) return out;
    switch (sp.form) {
        case ScalerParams::Form::Identity:
            break;
        case ScalerParams::Form::CenterDivide: {
            // (x - c) / s: slope / s, and the centre moves into the intercept.
            const Eigen::VectorXd slopes = coefs.cwiseQuotient(sp.b);
            out.tail(p) = slopes;
            // Uses the slopes already divided by the scale. With intercept 1, coefficient 6,
            // centre 2 and scale 3, the slope is 2 and the intercept 1 - 4 = -3; at x = 5 both
            // forms give 7.
            out(0) = intercept - sp.a.dot(slopes);
            break;
        }
        case ScalerParams::Form::MultiplyAdd: {
            // x * m + o: slope * m, and the offsets move into the intercept. The scaler's own
            // multipliers already count a zero range as 1, so a constant column stays finite.
            out.tail(p) = coefs.cwiseProduct(sp.a);
            // With multiplier 0.5, offset -1, intercept 1 and coefficient 6, the slope is 3 and
            // the intercept 1 - 6 = -5; at x = 4 both forms give 7.
            out(0) = intercept + coefs.dot(sp.b);
            break;
        }
    }
    return out;
}

}  // namespace moltra
