// Numeric parts of the adaptive learners that grow with rows or with the candidate grid:
// column weighting, linear prediction, the cross-validated scores behind the exponent
// searches and the refined grid of inverse penalties. Plain C++ over Eigen, no Python.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <vector>

#include "solvers/turbosolve_kernel.hpp"

namespace moltra {

// out(i, j) = X(i, j) * w[j] (or / w[j] with `divide`): the weighted design of an adaptive fit.
RowMatrix weight_columns(const ConstRowMap& X, const ConstVecMap& w, bool divide);

// X * coef + intercept, one value per row.
Eigen::VectorXd linear_predict(const ConstRowMap& X, const ConstVecMap& coef, double intercept);

// Smallest fold-averaged error of a path laid out as (rows, folds), row-major; NaN as soon as
// one average is NaN, the way an array minimum propagates it.
double min_fold_mean(const double* path, std::size_t rows, std::size_t folds);

// Number of entries that are not exactly zero (NaN counts as nonzero).
std::size_t count_nonzero(const double* values, std::size_t count);

enum class Criterion { Bic, Hqic, Aic, AiccMod, Unpenalized };

// Penalty term of the information criterion for k parameters and n rows.
double criterion_penalty(Criterion c, double k, double n);

// penalty - 2 n s for a log-loss score, else penalty - 2 n ln(s + 1e-12).
double criterion_value(Criterion c, double k, double n, double score, bool log_loss_score);

// Best candidate of one cross-validated logistic fit over its (l1 ratio, C) grid.
struct GridChoice {
    double criterion;  // +inf when no pair improved on the incoming best
    std::size_t l1_index = 0;
    std::size_t c_index = 0;
    bool improved = false;
};

// Scans the (l1, C) pairs in order, l1 outer, C inner, and keeps a pair only when its
// criterion is strictly below `best` (so ties keep the earlier pair and NaN never wins).
// scores: (folds, n_l1, n_c) row-major; paths: (folds, n_l1, n_c, m) row-major. The score of a
// pair is its fold mean, its parameter count the nonzero entries of the fold median plus 1.
GridChoice scan_logit_grid(const double* scores, const double* paths, std::size_t folds,
                           std::size_t n_l1, std::size_t n_c, std::size_t m, double n,
                           Criterion c, bool log_loss_score, double best);

// Largest over C of the scores averaged over folds and l1 ratios (fast mode); NaN propagates.
double best_mean_score(const double* scores, std::size_t folds, std::size_t n_l1,
                       std::size_t n_c);

// Refined C grid around the pilot optimum at position `idx` of the pilot grid. Fast mode gives
// a single value; standard mode needs at least two pilot values.
std::vector<double> refine_c_grid(const std::vector<double>& pilot, std::size_t idx, bool fast);

}  // namespace moltra
