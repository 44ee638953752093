// The coefficient table with its inference statistics, the encoded training features and the
// printed model (the root linear model of a depth-0 fit, or the tree as a chain of questions).
#include "core/model_report.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/helpers.hpp"
#include "core/node.hpp"
#include "module/classes.hpp"
#include "module/validation.hpp"

namespace moltra {

namespace {

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IArray = py::array_t<long long, py::array::c_style | py::array::forcecast>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The starting standard error of a coefficient; one that is exactly 0 keeps it, which leads to t =
// 0 and p = 1.
const double kInf = std::numeric_limits<double>::infinity();

// slice(None): every row.
py::object all_rows() { return py::slice(std::nullopt, std::nullopt, std::nullopt); }

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Python's round(value, digits), kept in the value's own type.
py::object py_round(py::handle value, int digits) { return builtin("round")(value, digits); }

// Membership by Python equality, so a NumPy integer matches an equal int. A result of -1 means
// that a comparison raised, and the pending Python error has to be rethrown here.
bool contains(py::handle seq, py::handle item) {
    const int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Flattens any shape, so that callers can read coefficients and targets with a single index
// whether they were stored as a row, a column or a vector.
CArray flat_doubles(py::handle h) {
    return CArray::ensure(G("np").attr("asarray")(h, py::arg("dtype") = "float64").attr("ravel")());
}

// No dtype is requested from NumPy; the forced cast does the conversion. An empty list, which
// NumPy turns into a float array, thus becomes an empty integer array.
IArray flat_ints(py::handle h) {
    return IArray::ensure(G("np").attr("asarray")(h).attr("ravel")());
}

py::array to_numpy(const std::vector<double>& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// The bounds are strict, so p = 0.05 gives "." and not "*". A NaN fails each comparison and falls
// through to the blank.
const char* significance_code(double p) {
    if (p < 0.001) return "***";
    if (p < 0.01) return "**";
    if (p < 0.05) return "*";
    if (p < 0.1) return ".";
    return " ";  // NaN included
}

// A fold count above one, or a grown tree, means the p-values also ignore the split search.
bool model_was_searched(py::handle self) {
    // A missing attribute counts as not searched, and text is skipped because Python cannot order
    // a str against an int.
    py::object n_folds = py::getattr(self, "n_folds", py::none());
    bool folds = false;
    if (!n_folds.is_none() && !py::isinstance<py::str>(n_folds)) {
        folds = n_folds > py::int_(1);
    }
    py::object max_depth = py::getattr(self, "max_depth", py::none());
    const bool deep = !max_depth.is_none() && max_depth > py::int_(0);
    return folds || deep;
}

// Variances of the kept coefficients: sigma^2 times the row sums of the squared inverse of R
// (the diagonal of sigma^2 (A'A)^-1), or from a slightly ridged A'A when R is singular.
std::vector<double> coefficient_variances(py::object A, double sigma_hat2) {
    py::object linalg = G("np").attr("linalg");
    // The caller comes here only with n > p, hence with at least as many rows as kept columns,
    // which makes R square and open to inversion.
    py::tuple qr = linalg.attr("qr")(A);
    py::object R = qr[1];
    std::vector<double> var;
    try {
        CArray Rinv = CArray::ensure(linalg.attr("inv")(R));
        const py::ssize_t k = Rinv.shape(0);
        const py::ssize_t m = Rinv.ndim() == 2 ? Rinv.shape(1) : 0;
        var.assign(static_cast<size_t>(k), 0.0);
        // As A'A = R'R, its inverse is R^-1 times its own transpose, and diagonal entry j is the
        // sum of squares along row j of R^-1. A row (0.5, -0.5) with sigma^2 = 4 gives the
        // variance 4 * 0.5 = 2.
        for (py::ssize_t j = 0; j < k; ++j) {
            double s = 0.0;
            for (py::ssize_t c = 0; c < m; ++c) s += Rinv.at(j, c) * Rinv.at(j, c);
            var[static_cast<size_t>(j)] = sigma_hat2 * s;
        }
        return var;
    } catch (py::error_already_set& e) {
        // Only NumPy's LinAlgError leads to the ridged route; any other Python error goes on to
        // the caller.
        if (!e.matches(linalg.attr("LinAlgError"))) throw;
    }
    py::object AtA = A.attr("T").attr("__matmul__")(A);
    const py::ssize_t k = py::len(AtA);
    // The small diagonal term separates columns that coincide. Two equal columns whose squares sum
    // to 1 get inverse diagonal entries near 1 / (2 * 1e-09) = 5e8, so their standard errors come
    // out very large instead of being undefined.
    py::object ridged = AtA + G("np").attr("eye")(k) * py::float_(1e-09);
    CArray diag = flat_doubles(G("np").attr("diag")(linalg.attr("inv")(ridged)));
    var.assign(static_cast<size_t>(k), 0.0);
    for (py::ssize_t j = 0; j < k; ++j) var[static_cast<size_t>(j)] = sigma_hat2 * diag.at(j);
    return var;
}

}  // namespace

py::tuple CoefSummary::as_tuple() const {
    return py::make_tuple(df_out, idx, num_catvars, colnamesX_nz, df_out_nz);
}

py::list feature_name_list(py::handle self) {
    py::object names = self.attr("colnamesX");
    // A bare string is a single feature name and is wrapped as one, not passed on as a sequence.
    if (py::isinstance<py::str>(names)) {
        py::list one;
        one.append(names);
        return one;
    }
    return get_names(names);
}

// Builds full-length statistics for the K coefficients first and derives both tables from them:
// `df_out` has a row per coefficient, unrounded, and `df_out_nz` has the nonzero ones, named and
// rounded. `betas` must hold the intercept followed by one slope per entry of `non_constant_ix`,
// in that order, and the columns of `X_leaf_nc_ix` must follow the same order. The list
// `colnamesX` is modified in place, so a caller that needs it afterwards finds it one entry
// longer.
CoefSummary make_coef_summary_table(py::handle self, py::handle non_constant_ix,
                                    py::handle X_leaf_nc_ix, py::list colnamesX,
                                    py::handle betas, py::handle curr_node, int rnd,
                                    bool print_table) {
    py::object np = G("np");
    py::object pd = G("pd");
    IArray nc = flat_ints(non_constant_ix);
    CArray b = flat_doubles(betas);
    const py::ssize_t K = b.size();
    const py::ssize_t n_cols = nc.size();

    std::vector<py::ssize_t> nz;  // positions of the nonzero coefficients
    long p = 0;                   // nonzero slopes
    for (py::ssize_t j = 0; j < K; ++j) {
        // The test is for exact zero, so a tiny slope still counts as nonzero. The intercept can
        // enter `nz` but does not count in p.
        if (b.at(j) != 0.0) {
            nz.push_back(j);
            if (j > 0) ++p;
        }
    }
    const long n = py::int_(curr_node.attr("n")).cast<long>();
    const bool too_few_rows = n <= p;

    std::vector<double> se(static_cast<size_t>(K), kInf), tval(static_cast<size_t>(K), 0.0),
        pval(static_cast<size_t>(K), 1.0);
    // The node's rows less the nonzero slopes and the intercept: n = 20 and p = 3 leave 16. With n
    // = p + 1 the difference is 0, and the lower limit of 1 keeps the variance below finite.
    long dof = std::max<long>(1, n - p - 1);
    if (too_few_rows) {
        // No inference is possible: the estimates stay, every statistic is NaN.
        std::fill(se.begin(), se.end(), kNaN);
        std::fill(tval.begin(), tval.end(), kNaN);
        std::fill(pval.begin(), pval.end(), kNaN);
    } else if (!nz.empty()) {
        CArray X = CArray::ensure(np.attr("asarray")(X_leaf_nc_ix, py::arg("dtype") = "float64"));
        const py::ssize_t kept = static_cast<py::ssize_t>(nz.size());
        py::array_t<double> A({static_cast<py::ssize_t>(n), kept});
        auto Am = A.mutable_unchecked<2>();
        for (py::ssize_t r = 0; r < n; ++r) {
            for (py::ssize_t c = 0; c < kept; ++c) {
                // Coefficient 0 takes a column of ones and coefficient j takes column j - 1 of the
                // features. With nonzero positions 0 and 2 the design is the ones and feature
                // column 1. A one-dimensional input is read as a single feature column.
                const py::ssize_t col = nz[static_cast<size_t>(c)];
                Am(r, c) = col == 0 ? 1.0 : (X.ndim() == 2 ? X.at(r, col - 1) : X.at(r));
            }
        }
        // The residual variance uses the error stored in the node, so the node has to describe the
        // same model as `betas`.
        const double sigma_hat2 = curr_node.attr("SSE").cast<double>() / static_cast<double>(dof);
        std::vector<double> var = coefficient_variances(A, sigma_hat2);
        for (size_t c = 0; c < nz.size(); ++c) {
            // A negative fallback variance has no standard error.
            se[static_cast<size_t>(nz[c])] = var[c] >= 0.0 ? std::sqrt(var[c]) : kNaN;
        }
        std::vector<double> abs_t(static_cast<size_t>(K));
        for (py::ssize_t j = 0; j < K; ++j) {
            const double s = se[static_cast<size_t>(j)];
            // A zero standard error gives t = 0 instead of a division by zero, and an infinite one
            // gives 0 as well. A NaN error passes the test and carries on into t and the p-value.
            tval[static_cast<size_t>(j)] = s != 0.0 ? b.at(j) / s : 0.0;
            abs_t[static_cast<size_t>(j)] = std::fabs(tval[static_cast<size_t>(j)]);
        }
        CArray sf = flat_doubles(
            G("st").attr("t").attr("sf")(to_numpy(abs_t), py::arg("df") = dof));
        // The upper tail at |t| is doubled for a two-sided test: |t| = 2.228 with 10 degrees of
        // freedom has a tail of 0.025 and so p = 0.05. At t = 0 the tail is 0.5 and p is 1.
        for (py::ssize_t j = 0; j < K; ++j) pval[static_cast<size_t>(j)] = 2.0 * sf.at(j);
    }

    // Row names: "[Intercept]" then the listed columns, parenthesised above p = 0.5.
    colnamesX.insert(0, py::str("[Intercept]"));
    py::array_t<long long> idx(K);
    {
        auto im = idx.mutable_unchecked<1>();
        // The names have just gained the intercept at the front, so column c is now found at c +
        // 1: `nc` = {0, 3} gives `idx` = {0, 1, 4}.
        for (py::ssize_t j = 0; j < K; ++j) im(j) = j == 0 ? 0 : nc.at(j - 1) + 1;
    }
    std::vector<std::string> coef_names(static_cast<size_t>(K));
    auto idx_view = idx.unchecked<1>();
    for (py::ssize_t j = 0; j < K; ++j) {
        std::string name = str_text(colnamesX[static_cast<size_t>(idx_view(j))]);
        // A NaN p-value compares false, so without inference the names stay bare.
        if (pval[static_cast<size_t>(j)] > 0.5) name = "(" + name + ")";
        coef_names[static_cast<size_t>(j)] = name;
    }

    CoefSummary out;
    out.idx = idx;
    py::list signif;
    for (py::ssize_t j = 0; j < K; ++j) signif.append(significance_code(pval[static_cast<size_t>(j)]));

    std::vector<double> b_nz, se_nz, t_nz, p_nz;
    py::list signif_nz;
    // The five lists grow in step in the order of `nz`, which keeps each name on the row of its
    // own numbers.
    for (py::ssize_t j : nz) {
        const size_t u = static_cast<size_t>(j);
        b_nz.push_back(b.at(j));
        se_nz.push_back(se[u]);
        t_nz.push_back(tval[u]);
        p_nz.push_back(pval[u]);
        signif_nz.append(signif[u]);
        out.colnamesX_nz.append(py::str(coef_names[u]));
    }

    // Both tables share this layout, and the order of insertion sets the order of the columns.
    // Without an index pandas numbers the rows from 0.
    auto table = [&](py::object est, py::object s, py::object t, py::object pv, py::list code,
                     py::object index) {
        py::dict cols;
        cols["Estimate"] = est;
        cols["Std. Error"] = s;
        cols["t value"] = t;
        cols["P(>|t|)"] = pv;
        cols["Significance"] = code;
        if (index.is_none()) return pd.attr("DataFrame")(cols);
        return pd.attr("DataFrame")(cols, py::arg("index") = index);
    };
    std::vector<double> b_all(b.data(), b.data() + K);
    out.df_out = table(to_numpy(b_all), to_numpy(se), to_numpy(tval), to_numpy(pval), signif,
                       py::none());
    py::object rnd_np = np.attr("round");
    // P-values are left unrounded: at two digits 0.0004 would read as 0 beside its "***".
    out.df_out_nz = table(rnd_np(to_numpy(b_nz), rnd), rnd_np(to_numpy(se_nz), rnd),
                          rnd_np(to_numpy(t_nz), rnd), to_numpy(p_nz), signif_nz,
                          pd.attr("Index")(out.colnamesX_nz));

    // Categorical columns with a nonzero slope.
    py::object catvar = py::getattr(self, "catvar", py::none());
    std::vector<long long> cat_in_table;
    if (!catvar.is_none()) {
        // Slope k belongs to column nc[k - 1], which is compared with the categorical's own column
        // number. The break stops the scan at the first match, and the second bound keeps k - 1
        // inside `nc`.
        for (py::handle c : catvar) {
            const long long ci = c.cast<long long>();
            for (py::ssize_t k = 1; k < K && k - 1 < n_cols; ++k) {
                if (b.at(k) != 0.0 && nc.at(k - 1) == ci) {
                    cat_in_table.push_back(ci);
                    break;
                }
            }
        }
    }
    out.num_catvars = static_cast<long>(cat_in_table.size());

    // The results are complete at this point, so `print_table` has no effect on what is returned.
    if (!print_table) return out;
    // Here the statistics are NaN throughout, so just the estimates are printed and the
    // significance notes are left out.
    if (too_few_rows) {
        print_line("Note: as n ≤ p_nonzero, only (nonzero) beta estimates are provided");
        py::dict cols;
        cols["Estimate"] = rnd_np(to_numpy(b_nz), rnd);
        print_line(str_text(pd.attr("DataFrame")(cols)));
        return out;
    }
    // `keepEN` tells penalised estimates, headed by the learner's name, from the pruned
    // least-squares refit. The remark on approximate normality goes with the penalised ones.
    const bool keepEN = truthy(curr_node.attr("keepEN"));
    const bool lorix = estimator_word(self, "model_in_leaves") == "lorix";
    if (keepEN) {
        print_line(lorix ? "Estimated nonzero Lorix coefficients:"
                         : "Estimated nonzero Adaptive Net coefficients:");
    } else {
        print_line("Estimated linear model coefficients (OLS):");
    }
    print_line(str_text(out.df_out_nz));
    if (keepEN) {
        print_line(lorix ? "*Note 1: Estimates are only approximately Gaussian in Lorix regression."
                         : "*Note 1: Estimates are only approximately Gaussian in Adaptive Net "
                           "regression.");
    }
    // The number 2 is used only when a first note was printed above.
    const std::string note = keepEN ? "*Note 2: " : "*Note: ";
    print_line(note + (model_was_searched(self)
                           ? "p-values above not adjusted for variable selection, multiplicity "
                             "or split search."
                           : "p-values above not adjusted for variable selection or "
                             "multiplicity."));
    if (!catvar.is_none()) {
        if (cat_in_table.size() == 1) {
            // The stored value is a position among the features, so it is looked up in the
            // estimator's own names and not in `colnamesX`, which was shifted by the intercept.
            py::list names = feature_name_list(self);
            print_line("**Estimate for categorical variable " +
                       str_text(names[static_cast<size_t>(cat_in_table[0])]) +
                       " corresponds to its encoded values.");
        } else if (cat_in_table.size() > 1) {
            print_line("**Estimates for categorical variables correspond to their encoded values.");
        }
        print_line(
            "A positive coefficient implies the factor's influence is consistent with its effect in "
            "isolation; a negative sign indicates a reversal once other factors are accounted for.");
    }
    print_line("--- P(>|t|) significance codes ---");
    print_line("[0-0.001): '***', [0.001-0.01): '**', [0.01-0.05): '*', [0.05-0.1): '.', else: "
               "' '. >0.5: (name)");
    return out;
}

// The tuple's length depends on the arguments: two entries without a profile, three with one, four
// with both. The encoded training features come first and the unencoded copy last in each case. A
// second profile is ignored when the first is None.
py::tuple get_X_encoded(py::handle self, py::handle x_original, py::handle x2_original) {
    py::object table = self.attr("df_Leaf_X_train_original_Y_Yhat");
    const py::ssize_t ncols = py::len(table.attr("columns"));
    // Calling the slice type with None gives slice(None), that is, every row. The column slice
    // leaves out the first column and the last two: a table of 6 columns yields columns 1 to 3.
    py::object frame =
        table.attr("iloc")[py::make_tuple(py::slice(0, std::nullopt, std::nullopt).attr("__class__")(
                                              py::none()),
                                          py::slice(1, ncols - 2, 1))];
    py::object catvar = py::getattr(self, "catvar", py::none());
    // The encoder attribute is read only when there are categorical variables, so an estimator
    // without them does not need to have one.
    py::object encoder = catvar.is_none() ? py::object(py::none()) : self.attr("fitted_encoder");
    py::object X_encoded = catvar.is_none() ? frame.attr("values") : encoder.attr("transform")(frame);
    // A separate copy, so that a caller who edits it does not change the estimator's stored table.
    py::object X_train_copy = frame.attr("copy")();
    if (x_original.is_none()) return py::make_tuple(X_encoded, X_train_copy);

    // Brings a profile into the same form as the training features. With categorical variables the
    // fitted encoder does it; otherwise an ndarray is returned as the same object, without a copy,
    // and a table is reduced to its values.
    auto encode = [&](py::handle x) -> py::object {
        if (!catvar.is_none()) return encoder.attr("transform")(x);
        if (py::isinstance(x, G("np").attr("ndarray"))) return py::reinterpret_borrow<py::object>(x);
        if (py::hasattr(x, "values")) return G("np").attr("asarray")(x.attr("values"));
        return G("np").attr("asarray")(x);
    };
    py::object x = encode(x_original);
    if (x2_original.is_none()) return py::make_tuple(X_encoded, x, X_train_copy);
    return py::make_tuple(X_encoded, x, encode(x2_original), X_train_copy);
}

// Prints one table per categorical variable that appears in `displayed_names`, and nothing at all
// when the estimator has none.
void print_encoding_tables(py::handle self, py::handle displayed_names) {
    py::object catvar = py::getattr(self, "catvar", py::none());
    if (catvar.is_none()) return;
    py::list names = feature_name_list(self);
    py::object tables = self.attr("fitted_encoder").attr("encoding_tables");
    for (py::handle c : catvar) {
        py::object name = names[c.cast<size_t>()];
        // The match is on the exact text. A name shown in parentheses for p above 0.5 differs from
        // the bare one and gets no table.
        if (!contains(displayed_names, py::str(name))) continue;
        // In ascending order of the encoded value, the categories that a threshold sends left
        // stand above those it sends right.
        py::object sorted = tables[name].attr("sort_values")("Encoded Value");
        print_line("");
        print_line("Target encoding for categorical variable: " + str_text(name));
        print_line(str_text(sorted.attr("to_string")(py::arg("index") = false)));
    }
}

namespace {

// The root linear model of a depth-0 fit: its table, encodings and fit metrics.
void print_depth0_model(py::object self, py::object X_encoded, py::list colnamesX, bool enc_table,
                        int rnd) {
    py::object np = G("np");
    py::object table = self.attr("df_Leaf_X_train_original_Y_Yhat");
    const py::ssize_t ncols = py::len(table.attr("columns"));
    // The target is the second-to-last column, the one just behind the features.
    CArray y = flat_doubles(table.attr("iloc")[py::make_tuple(
        all_rows(),
        py::int_(ncols - 2))]);
    py::object nc_obj = self.attr("root_nc_ix");
    IArray nc = flat_ints(nc_obj);
    // The features pass through `_fill_NAs` first, since a NaN in the design would spread through
    // the decomposition into the standard errors.
    CArray X_leaf = CArray::ensure(
        np.attr("asarray")(self.attr("_fill_NAs")(X_encoded), py::arg("dtype") = "float64"));
    const py::ssize_t n = X_leaf.shape(0);

    // With no varying column there is no slope to tabulate, and the constant shown is the mean of
    // the training target. The metrics further down are printed in this case too.
    if (nc.size() == 0) {
        print_line("⚠️ Careful: All columns have constant values. Fitting just a constant.");
        py::object mean = np.attr("mean")(np.attr("asarray")(y));
        print_line("Predicted constant: " + str_text(np.attr("round")(mean, rnd)));
    } else {
        py::object X_nc = np.attr("asarray")(X_leaf).attr("__getitem__")(
            py::make_tuple(all_rows(),
                           nc_obj));
        py::object betas;
        // For a scaled fit the table shows the coefficients in the data's own units. The count of
        // nonzero slopes further down reads `betas_LM` in either case.
        if (estimator_word(self, "scaling") != "none") {
            print_line("Showing destandardized regression coefficients");
            betas = self.attr("betas_LM_orig");
        } else {
            betas = self.attr("betas_LM");
        }
        // The root model holds one coefficient per feature column; the table wants one per
        // listed column, so a model that kept constant columns is read at those columns.
        CArray b_all = flat_doubles(betas);
        py::object b_table = py::reinterpret_borrow<py::object>(b_all);
        // With varying columns {0, 2} among three features, `b_all` has 4 entries and the table
        // gets entries 0, 1 and 3: the intercept, then each listed column at its position plus
        // one.
        if (b_all.size() != nc.size() + 1) {
            std::vector<double> picked{b_all.at(0)};
            for (py::ssize_t k = 0; k < nc.size(); ++k) picked.push_back(b_all.at(nc.at(k) + 1));
            b_table = to_numpy(picked);
        }
        // This call prints the table and puts "[Intercept]" at the front of `colnamesX`. The names
        // it displayed are then used to choose the encoding tables.
        CoefSummary s = make_coef_summary_table(self, nc_obj, X_nc, colnamesX, b_table,
                                                self.attr("root"), rnd, true);
        if (enc_table && s.num_catvars > 0 && !py::getattr(self, "catvar", py::none()).is_none()) {
            print_encoding_tables(self, s.colnamesX_nz);
        }
    }

    const double SSE = self.attr("SSE_LM").cast<double>();
    const double RMSE = std::sqrt(SSE / static_cast<double>(n));
    double mean_y = 0.0;
    for (py::ssize_t i = 0; i < y.size(); ++i) mean_y += y.at(i);
    mean_y /= static_cast<double>(y.size());
    // The error of predicting the mean for every row, the baseline for both R² and F.
    const double SST = sse(y, py::float_(mean_y));
    const double SSR = SST - SSE;
    CArray bl = flat_doubles(self.attr("betas_LM"));
    long p_true = 0;
    for (py::ssize_t k = 1; k < bl.size(); ++k) p_true += bl.at(k) != 0.0;
    // Rows left after the nonzero slopes and the intercept. It decides below whether adjusted R²
    // and F can be given.
    const long dfd = static_cast<long>(n) - p_true - 1;

    double adj_r2 = kNaN;
    std::string f_text, p_text;
    // Without slopes F would divide by zero degrees of freedom, so its text is set directly to 0
    // with p-value 1. The adjustment also drops out, because n - 1 would stand on both sides of
    // the ratio.
    if (p_true == 0) {
        adj_r2 = 1.0 - SSE / SST;
        f_text = "0";
        p_text = "1";
    } else if (dfd > 0) {
        // For n = 21, 4 slopes, SSE = 32 and SST = 100: dfd is 16, the ratio is (32 / 16) / (100 /
        // 20) = 2 / 5, and adjusted R² is 0.6. F is (68 / 4) / 2 = 8.5.
        adj_r2 = 1.0 - (SSE / static_cast<double>(dfd)) / (SST / static_cast<double>(n - 1));
        const double F = (SSR / static_cast<double>(p_true)) / (SSE / static_cast<double>(dfd));
        const double p_value =
            f_test_p_value(F, static_cast<double>(p_true), static_cast<double>(dfd));
        p_text = str_text(precision_round(py::float_(p_value)));
        // An almost exact fit makes F enormous, or infinite when SSE is 0, and is shown as a bound
        // instead of a number.
        f_text = F > 1e+16 ? "> 1e+16" : str_text(precision_round(py::float_(F)));
    } else {
        print_line("Undefined Adj. R² and F-stat (n - true p - 1 ≤ 0)");
    }
    print_line("");
    print_line("--- Terminal node metrics ---");
    const std::string rmse = str_text(py_round(py::float_(RMSE), rnd));
    // Tested again because the branch without slopes can also arrive with dfd = 0, namely for a
    // single row.
    if (dfd > 0) {
        print_line("RMSE: " + rmse + ". Adj. R²: " + str_text(py_round(py::float_(adj_r2), rnd)) +
                   ". F-stat: " + f_text + ", p-value: " + p_text + ".");
    } else {
        print_line("RMSE: " + rmse + ". Adj. R²: Undefined. F-stat: Undefined.");
    }
}

// What the recursion reads at each node, gathered once per printout. `X_encoded` and `df_original`
// must agree in the order of rows and feature columns: a mask computed on one selects rows of the
// other, and the same `feature_index` addresses both as well as `names`.
struct TreeText {
    py::object self;
    py::object X_encoded;    // 2-D array of encoded training features
    py::object df_original;  // training features (unencoded), then the target
    py::list names;
    py::object catvar;
    int rnd;
};

// The list's text without its brackets: 'red', 'blue'.
std::string value_list_text(py::handle values) {
    std::string s = str_text(builtin("repr")(values));
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

// Words a node's split so that the answer "True" means going left. A categorical split is
// described by its original categories, since the threshold on encoded values would tell the
// reader little; the other splits show the missingness test or the rounded threshold.
std::string question(const TreeText& ctx, py::handle node) {
    const py::object fi = node.attr("feature_index");
    const std::string name = str_text(ctx.names[py::int_(fi).cast<size_t>()]);
    py::object threshold = node.attr("threshold");
    if (!ctx.catvar.is_none() && contains(ctx.catvar, fi)) {
        py::object np = G("np");
        py::object all = all_rows();
        py::object enc = np.attr("asarray")(
            ctx.X_encoded.attr("__getitem__")(py::make_tuple(all, fi)), py::arg("dtype") = "float64");
        // A NaN compares false with the threshold, so such rows count among the right-hand values.
        py::object left_mask = enc.attr("__le__")(threshold);
        py::object col = ctx.df_original.attr("iloc")[py::make_tuple(all, fi)];
        auto distinct = [&](py::object mask) {
            // The categories are collected from the whole training table, not just the rows that
            // reach this node, and are listed in order of first appearance.
            return col.attr("iloc")[mask].attr("drop_duplicates")().attr("tolist")();
        };
        py::object left = distinct(left_mask);
        py::object right = distinct(np.attr("logical_not")(left_mask));
        // The side with fewer categories is listed, the left one on a tie. With 2 on the left and
        // 3 on the right the text is "in {...}"; with 4 and 1 it is "!=" and the single right-hand
        // value.
        if (py::len(left) <= py::len(right)) {
            if (py::len(left) == 1) return "Does " + name + " = " + value_list_text(left) + " ?";
            return "Is " + name + " in {" + value_list_text(left) + "} ?";
        }
        if (py::len(right) == 1) return "Does " + name + " != " + value_list_text(right) + " ?";
        return "Is " + name + " not in {" + value_list_text(right) + "} ?";
    }
    const long split_type = py::int_(node.attr("split_type")).cast<long>();
    if (split_type == kMissingnessSplit) return "Is " + name + " = NA ?";
    const std::string t = str_text(py_round(threshold, ctx.rnd));
    // The asterisk marks a threshold split of the type `kMissingLeft`, which would otherwise look
    // the same as a plain one.
    return "Is " + name + (split_type == kMissingLeft ? " ≤* " : " ≤ ") + t + " ?";
}

// Appends the node's text; its first line continues the caller's answer line.
void tree_text(const TreeText& ctx, py::handle node, const std::string& indent, py::handle coeffs,
               std::string& out) {
    if (is_model_node(node)) {
        py::object flat = G("np").attr("asarray")(node.attr("betas")).attr("flatten")();
        // "auto" shows the coefficients of a leaf with at most an intercept and one slope, and the
        // node's average for longer models. Any other value is taken by its truth.
        bool show = py::isinstance<py::str>(coeffs) && str_text(coeffs) == "auto"
                        ? py::len(flat) <= 2
                        : truthy(coeffs);
        const std::string n = str_text(node.attr("n"));
        if (show) {
            out += "[Leaf] n = " + n + " , LM coefficients:  " +
                   str_text(G("np").attr("round")(flat, ctx.rnd)) + "\n";
        } else {
            out += "[Leaf] n = " + n + " , Avg = " + str_text(py_round(node.attr("ybar"), ctx.rnd)) +
                   "\n";
        }
        return;
    }
    out += question(ctx, node) + "\n";
    // The indent doubles at each level: the default of 4 spaces becomes 8, then 16. An empty
    // indent stays empty at any depth.
    const std::string deeper = indent + indent;
    out += indent + " if True, go left: ";
    // The child starts writing directly behind "go left: ", so its question or leaf text needs no
    // indent of its own.
    tree_text(ctx, node.attr("left"), deeper, coeffs, out);
    out += indent + " if False, go right: ";
    tree_text(ctx, node.attr("right"), deeper, coeffs, out);
}

// Chooses between the two kinds of printout. A depth-0 fit is shown as one linear model straight
// from the estimator, and `tree`, `indent` and `coeffs` play no part in it. Otherwise the tree's
// text is built completely in one string and printed in a single call. The fitted check has to
// come first, because the code after it reads attributes such as the training table.
void print_model(py::object self, py::object tree, py::object indent, py::object coeffs,
                 py::object enc_table, int rnd) {
    require_fitted_estimator(self);
    py::object table = self.attr("df_Leaf_X_train_original_Y_Yhat");
    const py::ssize_t ncols = py::len(table.attr("columns"));
    py::object all = all_rows();
    // Ends one column later than the slice in `get_X_encoded`, so the target is kept behind the
    // features. Feature i is still at position i, which is what `question` relies on.
    py::object df_original = table.attr("iloc")[py::make_tuple(all, py::slice(1, ncols - 1, 1))];
    py::list colnamesX = feature_name_list(self);
    py::object X_encoded = py::tuple(get_X_encoded(self))[0];
    // A table returned by the encoder is reduced to its array, because `question` indexes it by
    // row and column position.
    if (py::isinstance(X_encoded, G("pd").attr("DataFrame"))) X_encoded = X_encoded.attr("values");

    // Compared by Python equality, so a `max_depth` that is not a number simply differs from 0.
    if (py::int_(0).equal(self.attr("max_depth"))) {
        print_depth0_model(self, X_encoded, colnamesX, truthy(enc_table), rnd);
        return;
    }
    // Any false value, not just None, selects the estimator's own root. Passing a node prints the
    // subtree below it.
    if (!truthy(tree)) tree = self.attr("root");
    TreeText ctx{self, X_encoded, df_original, colnamesX, py::getattr(self, "catvar", py::none()),
                 rnd};
    std::string out;
    tree_text(ctx, tree, str_text(indent), coeffs, out);
    // `print_line` ends the line itself, so the last leaf's newline would leave an empty line.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    print_line(out);
}

}  // namespace

// Adds the three Python methods to the class namespace `ns`. The lambdas take Python objects for
// most arguments and convert them just before calling the C++ functions above, which other C++
// code can call directly with typed values.
void define_model_report_methods(py::dict ns) {
    def_method(
        ns, "_make_coef_summary_table",
        [](py::object self, py::object non_constant_ix, py::object X_leaf_nc_ix,
           py::list colnamesX, py::object betas, py::object curr_node, int rnd,
           py::object print_table) {
            // `colnamesX` is handed over as the caller's own list, so the insertion of the
            // intercept is visible in Python afterwards.
            return make_coef_summary_table(self, non_constant_ix, X_leaf_nc_ix, colnamesX, betas,
                                           curr_node, rnd, truthy(print_table))
                .as_tuple();
        },
        method_doc("_make_coef_summary_table",
                   "non_constant_ix, X_leaf_nc_ix, colnamesX, betas, curr_node, rnd, "
                   "print_table=True",
                   "Coefficient table of one linear model: (df_out, idx, "
                   "num_catvars_in_sum_table, colnamesX_nz, df_out_nz). Inserts '[Intercept]' at "
                   "the front of colnamesX."),
        py::arg("non_constant_ix"), py::arg("X_leaf_nc_ix"), py::arg("colnamesX"),
        py::arg("betas"), py::arg("curr_node"), py::arg("rnd"),
        py::arg("print_table") = py::bool_(true));
    def_method(
        ns, "_get_X_encoded",
        [](py::object self, py::object x_original, py::object x2_original) {
            return get_X_encoded(self, x_original, x2_original);
        },
        method_doc("_get_X_encoded", "x_original=None, x2_original=None",
                   "The encoded training features and a copy of the unencoded ones, with up to "
                   "two profiles encoded the same way in between."),
        py::arg("x_original") = py::none(), py::arg("x2_original") = py::none());
    def_method(
        ns, "print_model",
        [](py::object self, py::object tree, py::object indent, py::object coeffs,
           py::object enc_table, py::object rnd) {
            // The arguments are checked together, under their Python names, before `rnd` is
            // converted and before the fitted state is examined.
            check_arguments("ZEZAVUvezizaru.print_model", {{"tree", tree},
                                                           {"indent", indent},
                                                           {"coeffs", coeffs},
                                                           {"enc_table", enc_table},
                                                           {"rnd", rnd}});
            print_model(self, tree, indent, coeffs, enc_table, whole_value(rnd));
        },
        documented("ZEZAVUvezizaru.print_model"),
        py::arg("tree") = py::none(), py::arg("indent") = py::str("    "),
        py::arg("coeffs") = py::str("auto"), py::arg("enc_table") = py::bool_(true),
        py::arg("rnd") = 2);
}

}  // namespace moltra
