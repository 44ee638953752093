/*
 * Shrinks a node's linear model one slope at a time and stops at the first candidate whose
 * criterion is higher. Three numberings are in play: columns of X (`in.active`), places in Xa
 * (`local`), and coefficient positions, where slope j sits at j + 1. Products over the rows are
 * formed once in the Gram matrix; the rows are still read at each step, because the error is
 * measured after truncation and cannot be derived from that matrix.
 */
#include "core/mdl_kernel.hpp"

#include <cmath>

namespace moltra {

// k must be at least 1 because of its logarithm. With n = 100 the weights are 0.9 and 0.1: k = 3
// costs 5.4 + 0.22 and k = 2 costs 3.6 + 0.14, so dropping a slope pays if the error term rises by
// less than about 1.88.
double mdl_criterion(double n, Eigen::Index k, double sse, double floor) {
    const double sqrt_n = std::sqrt(n);
    const double w_lin = (sqrt_n - 1.0) / sqrt_n;
    const double w_log = 1.0 / sqrt_n;
    const double kd = static_cast<double>(k);
    return n * std::log(std::max(sse, floor) / n) + 2.0 * kd * w_lin +
           2.0 * std::log(kd) * w_log;
}

namespace {

// Place of the slope of smallest magnitude (argmin: first on ties, a NaN wins).
Eigen::Index weakest_slope(const Eigen::VectorXd& betas) {
    Eigen::Index best = 0;
    double best_v = std::abs(betas(1));
    for (Eigen::Index j = 1; j + 1 < betas.size(); ++j) {
        const double v = std::abs(betas(j + 1));
        if (!std::isnan(best_v) && (std::isnan(v) || v < best_v)) {
            best = j;
            best_v = v;
        }
    }
    return best;
}

}  // namespace

MdlResult mdl_prune_kernel(const MdlInput& in, double* sse_vec) {
    const ConstRowMap& X = *in.X;
    const ConstVecMap& y = *in.y;
    const Eigen::Index n = X.rows();
    const auto m = static_cast<Eigen::Index>(in.active.size());

    MdlResult res;
    res.active = in.active;
    res.betas = in.betas;
    res.sse = in.sse;
    // With one slope or none nothing is tried: the starting model is returned with `accepted`
    // false and `y_hat` empty.
    if (m <= 1) return res;

    // The starting columns, gathered once, and their bordered Gram matrix [1|Xa]'[1|Xa].
    Eigen::MatrixXd Xa(n, m);
    for (Eigen::Index j = 0; j < m; ++j) Xa.col(j) = X.col(in.active[static_cast<size_t>(j)]);
    Eigen::MatrixXd gram(m + 1, m + 1);
    Eigen::VectorXd gty(m + 1);
    gram(0, 0) = static_cast<double>(n);
    const Eigen::RowVectorXd colsum = Xa.colwise().sum();
    gram.block(0, 1, 1, m) = colsum;
    gram.block(1, 0, m, 1) = colsum.transpose();
    gram.bottomRightCorner(m, m).noalias() = Xa.transpose() * Xa;
    gty(0) = y.sum();
    gty.tail(m).noalias() = Xa.transpose() * y;

    std::vector<Eigen::Index> local(static_cast<size_t>(m));  // places in Xa of the kept columns
    for (Eigen::Index j = 0; j < m; ++j) local[static_cast<size_t>(j)] = j;
    double current = mdl_criterion(in.n, m + 1, in.sse, in.sse_floor);

    Eigen::VectorXd y_hat(n), y_star(n);
    while (local.size() > 1) {
        const Eigen::Index w = weakest_slope(res.betas);
        std::vector<Eigen::Index> cand_local = local;
        cand_local.erase(cand_local.begin() + w);
        const auto kc = static_cast<Eigen::Index>(cand_local.size()) + 1;

        Eigen::VectorXd cb;
        SolveNotice notice = SolveNotice::None;
        bool solved = false;
        if (!turbo_underdetermined(n, kc)) {
            // Row 0 belongs to the intercept, so place c of Xa is row c + 1: keeping places 0 and
            // 2 selects rows 0, 1 and 3.
            std::vector<Eigen::Index> rows{0};
            for (Eigen::Index c : cand_local) rows.push_back(c + 1);
            // This is a copy, so the ridge added below does not build up in `gram` from step to
            // step.
            Eigen::MatrixXd sub = gram(rows, rows);
            Eigen::VectorXd rhs = gty(rows);
            add_ridge(sub, in.solver);
            SolveRoute route;
            solved = solve_gram(sub, rhs, cb, route, notice);
        }
        if (!solved) {
            // The minimum-norm route and the singular-Gram fallback need the design itself.
            RowMatrix Xc(n, kc - 1);
            for (Eigen::Index j = 0; j + 1 < kc; ++j)
                Xc.col(j) = Xa.col(cand_local[static_cast<size_t>(j)]);
            const ConstRowMap Xc_map(Xc.data(), Xc.rows(), Xc.cols());
            TurboResult tr = turbosolve_kernel(Xc_map, y, in.solver);
            cb = std::move(tr.betas);
            notice = tr.notice;
        }
        // Recorded before the decision, so the notice of a rejected refit is reported too.
        res.notices.push_back(notice);

        y_hat.setConstant(cb(0));
        for (Eigen::Index j = 0; j + 1 < kc; ++j)
            y_hat.noalias() += cb(j + 1) * Xa.col(cand_local[static_cast<size_t>(j)]);
        const auto n_active = static_cast<Eigen::Index>(active_slopes(cb).size());
        const TruncPick pick =
            choose_trunc_kernel(y, y_hat, n_active, in.candidates, in.leaf, in.settings, sse_vec);
        if (pick.rule == TruncRule::Searched) res.searched = true;
        const TruncBounds b = truncation_bounds_kernel(pick.value, in.candidates, in.leaf, in.settings);
        clip_kernel(y_hat, b.eff_LB, b.eff_UB, y_star);
        const double cand_sse = (y - y_star).squaredNorm();
        const double cand_crit = mdl_criterion(in.n, kc, cand_sse, in.sse_floor);
        // A tie favours the smaller model. The negated form also rejects a NaN criterion, which
        // would pass a plain "greater than" test.
        if (!(cand_crit <= current)) break;  // the first rejection ends the search

        // The kept columns, coefficients, error and criterion change together after acceptance, so
        // a break leaves the previous model whole.
        local = std::move(cand_local);
        res.betas = std::move(cb);
        res.sse = cand_sse;
        res.y_hat = y_star;
        res.accepted = true;
        current = cand_crit;
    }
    // Translates places in Xa back to columns of X.
    res.active.clear();
    for (Eigen::Index c : local) res.active.push_back(in.active[static_cast<size_t>(c)]);
    return res;
}

}  // namespace moltra
