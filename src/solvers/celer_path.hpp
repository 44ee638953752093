// celer's lasso path computed as its path function computes it (the same penalty grid, warm
// starts, working sets and compiled-solver arithmetic, hence the same coefficients), without
// its per-call validation and the interpreter between its penalties.
#pragma once

#include <optional>

#include "module/pyenv.hpp"
#include "solvers/enet_path.hpp"

namespace moltra {

// path_func(X, y, **kwargs) for the library's `celer_path` called with the keywords Lorix
// passes ({"pb": "lasso", "prune": 1} plus l1_ratio, n_alphas or alphas, eps, tol, coef_init);
// nothing (std::nullopt) for any other function or keyword set, which the caller then calls
// itself. X must be a Fortran-ordered float array, y a contiguous float vector.
std::optional<DirectPath> direct_celer_path(py::handle path_func, py::dict kwargs, py::handle X,
                                            py::handle y);

}  // namespace moltra
