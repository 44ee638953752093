/*
 * Turns cross-validation output into the numbers by which weight exponents and penalties are
 * compared, and scales and multiplies design matrices. The functions share no state and index the
 * caller's buffers without bounds checks, so sizes must be right on entry. In the logistic grid
 * scan, fold scores are averaged and fold coefficients reduced to a median count, then both go
 * through the criterion, where lower is better. NaN is handled explicitly, because std::min,
 * std::max and nth_element would lose it or misbehave.
 */
#include "solvers/adaptive_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace moltra {

// w must hold X.cols() entries. With divide, an infinite weight turns a finite column into zeros,
// which is how a feature with a zero pilot coefficient drops out of a fit.
RowMatrix weight_columns(const ConstRowMap& X, const ConstVecMap& w, bool divide) {
    RowMatrix out(X.rows(), X.cols());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            out(i, j) = divide ? X(i, j) / w[j] : X(i, j) * w[j];
        }
    }
    return out;
}

Eigen::VectorXd linear_predict(const ConstRowMap& X, const ConstVecMap& coef, double intercept) {
    Eigen::VectorXd out = X * coef;
    out.array() += intercept;
    return out;
}

double min_fold_mean(const double* path, std::size_t rows, std::size_t folds) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (std::size_t f = 0; f < folds; ++f) s += path[r * folds + f];
        const double mean = s / static_cast<double>(folds);
        // std::min(best, NaN) returns best, so a NaN mean has to leave here or it would be
        // skipped. With no rows the result is +inf.
        if (std::isnan(mean)) return mean;
        best = std::min(best, mean);
    }
    return best;
}

std::size_t count_nonzero(const double* values, std::size_t count) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i) k += values[i] != 0.0;
    return k;
}

// For k = 3 and n = 100 this gives about 13.8 for Bic, 9.2 for Hqic, 6 for Aic and 8.4 for
// AiccMod. Hqic is positive only for n above e, and AiccMod needs n above 1.
double criterion_penalty(Criterion c, double k, double n) {
    switch (c) {
        case Criterion::Bic: return k * std::log(n);
        case Criterion::Hqic: return 2.0 * k * std::log(std::log(n));
        case Criterion::Aic: return 2.0 * k;
        case Criterion::AiccMod: return 2.0 * k + (2.0 * k * k + 2.0 * k) / std::sqrt(n - 1.0);
        case Criterion::Unpenalized: return 0.0;
    }
    return 0.0;
}

double criterion_value(Criterion c, double k, double n, double score, bool log_loss_score) {
    const double penalty = criterion_penalty(c, k, n);
    if (log_loss_score) return penalty - 2.0 * n * score;
    // The offset keeps the logarithm finite at a score of 0.
    return penalty - 2.0 * n * std::log(score + 1e-12);
}

namespace {

// Median of a small sample the way an array median takes it: the middle value, or the mean
// of the two middle values; NaN when any value is NaN.
double median_of(std::vector<double>& v) {
    // NaN breaks the ordering nth_element relies on, so it is caught first. The sample must hold
    // at least one value, and its order changes.
    for (double x : v) {
        if (std::isnan(x)) return x;
    }
    const std::size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + h, v.end());
    const double hi = v[h];
    if (v.size() % 2 == 1) return hi;
    // Nothing before position h exceeds hi, so the largest value there is the lower middle: {4, 1,
    // 3, 2} gives hi = 3, lo = 2 and a median of 2.5.
    const double lo = *std::max_element(v.begin(), v.begin() + h);
    return (lo + hi) / 2.0;
}

}  // namespace

GridChoice scan_logit_grid(const double* scores, const double* paths, std::size_t folds,
                           std::size_t n_l1, std::size_t n_c, std::size_t m, double n,
                           Criterion c, bool log_loss_score, double best) {
    GridChoice choice{best};
    std::vector<double> column(folds);
    const std::size_t pair_stride = n_l1 * n_c;
    for (std::size_t l = 0; l < n_l1; ++l) {
        for (std::size_t ci = 0; ci < n_c; ++ci) {
            // With n_l1 = 2, n_c = 3 and m = 4, pair (1, 2) has number 5; in fold 1 its score is
            // at 11 and its coefficients start at 44.
            const std::size_t pair = l * n_c + ci;
            double s = 0.0;
            for (std::size_t f = 0; f < folds; ++f) s += scores[f * pair_stride + pair];
            const double score = s / static_cast<double>(folds);
            std::size_t k = 1;
            for (std::size_t e = 0; e < m; ++e) {
                // Refilled for each entry because median_of reorders it. With five folds, an entry
                // that is nonzero in just two of them has median 0 and is not counted.
                for (std::size_t f = 0; f < folds; ++f) column[f] = paths[(f * pair_stride + pair) * m + e];
                k += median_of(column) != 0.0;
            }
            const double crit = criterion_value(c, static_cast<double>(k), n, score, log_loss_score);
            if (crit < choice.criterion) {
                choice.criterion = crit;
                choice.l1_index = l;
                choice.c_index = ci;
                choice.improved = true;
            }
        }
    }
    return choice;
}

double best_mean_score(const double* scores, std::size_t folds, std::size_t n_l1,
                       std::size_t n_c) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t ci = 0; ci < n_c; ++ci) {
        double s = 0.0;
        for (std::size_t f = 0; f < folds; ++f) {
            for (std::size_t l = 0; l < n_l1; ++l) s += scores[(f * n_l1 + l) * n_c + ci];
        }
        const double mean = s / static_cast<double>(folds * n_l1);
        // std::max would keep the old best and hide the NaN.
        if (std::isnan(mean)) return mean;
        best = std::max(best, mean);
    }
    return best;
}

// The pilot grid must be non-empty and ascending, with idx inside it. Neighbours past an end are
// clamped to the end value, so a neighbour equal to c_opt or to the next nearer one means there is
// none on that side.
std::vector<double> refine_c_grid(const std::vector<double>& pilot, std::size_t idx, bool fast) {
    const std::size_t last = pilot.size() - 1;
    const double c_opt = pilot[idx];
    const double c_prev = pilot[idx >= 1 ? idx - 1 : 0];
    const double c_next = pilot[std::min(idx + 1, last)];
    const double c_prev2 = pilot[idx >= 2 ? idx - 2 : 0];
    const double c_prev3 = pilot[idx >= 3 ? idx - 3 : 0];
    if (fast) {
        // Two thirds of the way to the optimum on a linear scale: 1 and 10 give 7.
        return {c_opt == c_prev ? c_opt : (c_prev + 2.0 * c_opt) / 3.0};
    }
    if (c_opt == c_prev) {
        // Optimum at the harshest pilot value: extend one pilot step further down.
        const double step_ratio = pilot[1] / pilot[0];
        // For the pilot grid 0.1, 1, 10 and idx 0 the ratio is 10, and the result is about 0.01,
        // 0.032, 0.1, 0.158.
        const double c_max_harsh = c_opt / step_ratio;
        return {c_max_harsh, std::pow(c_max_harsh, 0.5) * std::pow(c_opt, 0.5), c_opt,
                std::pow(c_opt, 0.8) * std::pow(c_next, 0.2)};
    }
    // Weighted geometric means, so the spacing follows the logarithm of C: 1 and 10 give about 1,
    // 1.78, 2.15, 3.16, 4.64, 5.62.
    std::vector<double> base = {
        c_prev,
        std::pow(c_prev, 0.75) * std::pow(c_opt, 0.25),
        std::pow(c_prev, 0.6666666666666666) * std::pow(c_opt, 0.3333333333333333),
        std::pow(c_prev, 0.5) * std::pow(c_opt, 0.5),
        std::pow(c_prev, 0.3333333333333333) * std::pow(c_opt, 0.6666666666666666),
        std::pow(c_prev, 0.25) * std::pow(c_opt, 0.75)};
    if (c_opt != c_next) base.push_back(std::pow(c_opt, 0.8) * std::pow(c_next, 0.2));
    // Inserting in front keeps the grid ascending. At idx 1 both clamped values equal c_prev, so
    // nothing is added.
    if (c_prev2 < c_prev) {
        base.insert(base.begin(), {c_prev2, std::pow(c_prev2, 0.5) * std::pow(c_prev, 0.5)});
        if (c_prev3 < c_prev2) {
            base.insert(base.begin(), {c_prev3, std::pow(c_prev3, 0.5) * std::pow(c_prev2, 0.5)});
        }
    }
    return base;
}

}  // namespace moltra
