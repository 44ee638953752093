// Accumulated local effects of one feature, from the feature's values and the model's
// predictions at the ends of each interval (continuous feature) or at the neighbouring values
// (discrete feature). Everything here grows with the rows; the small per-interval tables are
// assembled here too, so that the orchestration only predicts and builds the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace moltra {

// Sum in the order of NumPy's pairwise summation (blocks of 128 in eight running sums), so that
// a total matches the array library's own to the last bits.
double pairwise_sum(const double* v, std::size_t n);

// Column j of the row-major n x p table M.
std::vector<double> ale_column(const double* M, std::size_t n, std::size_t p, std::size_t j);

// The rows of M where `keep` is set (every row when `keep` is null), in order, into the row-
// major `out`, with column j replaced by `value`, one entry per copied row.
void ale_moved_rows(const double* M, std::size_t n, std::size_t p, std::size_t j,
                    const char* keep, const double* value, double* out);

// Smallest positive distance between two values of x; infinity when all are equal.
double ale_smallest_gap(const double* x, std::size_t n);

// Edges of the intervals of a continuous feature: its minimum and its inverse-empirical-
// distribution quantiles (type 1) at 0, 1/G, ..., 1, ascending and without repeats.
std::vector<double> ale_edges(const double* x, std::size_t n, long grid_size);

// Interval of every row: k with edges[k] < x <= edges[k + 1], the lowest edge belonging to the
// first interval; -1 outside the edges (and for every row when there is a single edge).
void ale_interval_codes(const double* x, std::size_t n, const std::vector<double>& edges,
                        std::int32_t* code);

// The lower and upper edge of every row's interval.
void ale_interval_ends(const std::vector<double>& edges, const std::int32_t* code, std::size_t n,
                       double* lower, double* upper);

// The rows' moves to the neighbouring levels: which rows lie below the top level and their
// next level up, which lie above the lowest level and their next level down, in row order.
struct AleLevelMoves {
    std::vector<char> below_top, above_lowest;
    std::vector<double> up, down;
};
AleLevelMoves ale_level_moves(const std::vector<double>& levels, const std::int32_t* code,
                              std::size_t n);

// Position of every row's value among the ascending distinct values `levels`.
void ale_level_codes(const double* x, std::size_t n, const std::vector<double>& levels,
                     std::int32_t* code);

// Per group of the keys 0 .. n_groups - 1: the rows (missing values included), the mean of the
// non-missing values (compensated sum, as the grouped mean of the data-frame library) and
// their sample standard deviation (NaN below two values).
struct AleGroupMoments {
    std::vector<long> rows;
    std::vector<double> mean;
    std::vector<double> sd;
};
AleGroupMoments ale_group_moments(const double* value, const std::int32_t* key, std::size_t n,
                                  std::size_t n_groups);

// The table of one feature's effect, one entry per grid value in ascending order. `sd` and
// `rows` serve the confidence interval; the first grid value has none (NaN, 0).
struct AleEffect {
    std::vector<double> grid;
    std::vector<double> eff;
    std::vector<double> size;
    std::vector<double> sd;
    std::vector<long> rows;
};

// Continuous feature: the intervals' mean prediction differences `upper - lower` (one pair per
// row, interval `code`) accumulated from the lowest edge, which holds 0, then centred on the
// row-weighted average of the two ends of each interval. Intervals without rows are left out.
AleEffect ale_continuous_effect(const std::vector<double>& edges, const std::int32_t* code,
                                const double* lower, const double* upper, std::size_t n);

// Discrete feature of `levels` (at least two) with per-row level `code`: `y` the predictions
// as they are, `y_up` those of the rows below the top level moved one level up, `y_down` those
// of the rows above the lowest level moved one level down, each in row order. The mean change
// into every level is accumulated from the lowest level, which holds 0, and centred on the
// levels' row shares.
AleEffect ale_discrete_effect(const std::vector<double>& levels, const std::int32_t* code,
                              const double* y, const double* y_up, const double* y_down,
                              std::size_t n);

}  // namespace moltra
