"""A plain NumPy split search that refits every candidate child with turbosolve.

Slow on purpose: it is the yardstick that the native search is checked and timed against.
"""

import numpy as np

import moltra


def fill_nas(est, X):
    X = np.asarray(X)
    if est.df_NAs is None or not np.isnan(X).any():
        return X
    X = X.copy()
    cols = range(X.shape[1]) if est.catvar is None else est.non_categ_cols
    for counter, j in enumerate(cols):
        miss = np.isnan(X[:, j])
        if miss.any():
            X[miss, j] = est.stat_vals[counter]
    return X


def unique_values(sorted_list):
    kept = [sorted_list[0]]
    nan_kept = False
    for v in sorted_list[1:]:
        if np.isnan(v):
            if not nan_kept:
                kept.append(v)
                nan_kept = True
        elif v != kept[-1]:
            kept.append(v)
    return np.array(kept, dtype=float)


def should_skip(est, u, p, inCV, d):
    if inCV:
        return u > 10
    if d == 0 or (est.max_depth is not None and d + 1 == est.max_depth):
        return u > 250 / 2**d and u * p > 1000 / 2**d
    return u > 25 / 2**d and u * p > 100 / 2**d


def sst_floor(est):
    # 1e-09 in units of the training target's squared range, so that a constant child's R²
    # (its error is the ridge's pull, in the target's squared unit) does not depend on the unit.
    span = est.YUB_root0 - est.YLB_root0
    return 1e-09 * span**2 if span > 0 and np.isfinite(span**2) else 1e-09


def fast_sst(y, floor=1e-09):
    # The one-pass form on the target shifted by its mean: the same value in exact arithmetic,
    # without the cancellation that a large mean causes in y.y - (sum y)^2 / n. A constant
    # target has no spread, whatever residue the shift by a rounded mean leaves.
    if len(y) <= 1 or np.all(y == y[0]):
        return floor
    y = y - y.mean()
    sst = float(y @ y - y.sum() ** 2 / len(y))
    return sst if sst > 0 else floor


def sse_reduction_wrapper(est, dataset, dl, dr):
    y, yl, yr = dataset[:, -1], dl[:, -1], dr[:, -1]
    X = fill_nas(est, dataset[:, :-1])
    XL = fill_nas(est, dl[:, :-1])
    XR = fill_nas(est, dr[:, :-1])

    # Every fit is made on the parent's non-constant columns standardised by the parent's
    # means and standard deviations (over present cells) and on the target less the parent's
    # mean, with the parent's automatic ridge on those columns, so that no fit depends on the
    # units of a column.
    nc_ix = [j for j in range(X.shape[1]) if np.any(X[:, j] != X[0, j])]
    with np.errstate(invalid="ignore"):
        centre = np.nanmean(X[:, nc_ix], axis=0) if nc_ix else np.zeros(0)
        scale = np.nanstd(X[:, nc_ix], axis=0) if nc_ix else np.zeros(0)
    scale = np.where((scale > 0) & np.isfinite(scale), scale, 1.0)
    Zp = (X[:, nc_ix] - centre) / scale
    ridge = 1e-12 * (len(Zp) + np.sum(Zp**2)) / (len(nc_ix) + 1)
    cy = np.mean(y)

    def process_node(Xb, yb):
        if Xb.shape[0] <= 1 or not nc_ix:
            m = np.mean(yb)
            return np.full(len(yb), m), np.array([m])
        Z = (Xb[:, nc_ix] - centre) / scale
        b = moltra.turbosolve(Z, yb - cy, ridge=ridge, SSE=False, verbose=est.verboseCV)
        b[0] += cy
        pred = Z @ b[1:] + b[0]
        pred[pred < est.YLB_root0] = est.YLB_root0
        pred[pred > est.YUB_root0] = est.YUB_root0
        slopes = b[1:] / scale
        return pred, np.concatenate([[b[0] - centre @ slopes], slopes])

    yh, betas = process_node(X, y)
    yhl, _ = process_node(XL, yl)
    yhr, _ = process_node(XR, yr)
    sse_p = np.sum((y - yh) ** 2)
    sse_l = np.sum((yl - yhl) ** 2)
    sse_r = np.sum((yr - yhr) ** 2)
    floor = sst_floor(est)
    return (betas, sse_p - (sse_l + sse_r), 1 - sse_l / fast_sst(yl, floor),
            1 - sse_r / fast_sst(yr, floor))


def get_best_split(est, dataset, p, row_indices, ref_ds, inCV, curr_depth):
    best, best_red = {}, -np.inf
    n = dataset.shape[0]
    m = p + 1

    def score(mask, split_type, j, t=12321):
        nonlocal best, best_red
        nl = int(mask.sum())
        nr = n - nl
        if not (nl > m and nr > m):
            return ("small_right" if nr <= m else "small_left"), False
        dl, dr = dataset[mask], dataset[~mask]
        betas, red, r2l, r2r = sse_reduction_wrapper(est, dataset, dl, dr)
        if red > best_red:
            best = dict(split_type=split_type, feature_index=j, threshold=t,
                        dataset_left=dl, dataset_right=dr,
                        indices_left=row_indices[mask], indices_right=row_indices[~mask],
                        SSE_red=red, betas=betas, R2_left=r2l, R2_right=r2r)
            best_red = red
        return "scored", min(r2l, r2r) > est.stoppingR2

    member = np.zeros(ref_ds.shape[0], dtype=bool)
    member[row_indices] = True
    for j in range(p):
        col = dataset[:, j]
        nan_mask = np.isnan(col)
        order = est.sorted_ix_dict[j]
        vals = ref_ds[order[member[order]], j]
        uv = unique_values(vals)
        nu = len(uv)
        if nu <= 1:
            continue
        uv = np.sort(uv)
        categorical = est.catvar is not None and j in est.catvar
        walks = []
        if np.isnan(uv[-1]):
            uv = uv[:-1]
            if not categorical and should_skip(est, nu, p, inCV, curr_depth):
                uv = uv[::2]
            _, stop = score(nan_mask, 1, j)
            if stop:
                return best
            walks = [2, 3]
        else:
            if not categorical and should_skip(est, nu, p, inCV, curr_depth):
                uv = uv[::2]
            walks = [2]
        thresholds = (uv[:-1] + uv[1:]) / 2
        for st in walks:
            for t in thresholds:
                with np.errstate(invalid="ignore"):
                    le = col <= t
                mask = (~nan_mask & le) if st == 2 else (nan_mask | le)
                state, stop = score(mask, st, j, t)
                if stop:
                    return best
                if state == "small_right":
                    break
    return best
