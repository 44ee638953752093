/*
 * Prints what the training data holds in categorical features and missing cells, then prepares the
 * missing categorical cells for encoding. The categorical names go to ctx.cat_cols first, whatever
 * the missing count; with nothing missing the work ends there. Otherwise the counts in ctx.NAs and
 * ctx.NAs_by_feat feed a per-feature table, which is printed and kept in df_NAs. The counts,
 * colnamesX and ctx.X_copy must therefore be set before the call.
 */
#include <set>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "training/training_context.hpp"

namespace moltra {

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text. The caller replaces a newline with a newline and
    // two spaces, so resuming at the match would find the same newline forever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

}  // namespace

void report_categorical_and_missing(py::handle self, TrainingContext& ctx) {
    py::object np = G("np");
    py::object pd = G("pd");
    py::object builtins = py::module_::import("builtins");
    py::object colnames = self.attr("colnamesX");
    const py::object& catvar = ctx.catvar;

    if (!catvar.is_none()) {
        py::list names;
        for (py::handle c : catvar) names.append(colnames[c]);
        ctx.cat_cols = np.attr("array")(names, py::arg("dtype") = "object");
        const size_t num_categ = py::len(names);
        if (num_categ < 6) {
            print_line("  - Categorical features:");
            for (py::handle name : names) print_line("    - " + py::str(name).cast<std::string>());
        } else if (num_categ < 11) {
            print_line("  - Categorical features at indices: " + py::str(catvar).cast<std::string>());
        } else {
            print_line("  - Number of categorical features: " + std::to_string(num_categ));
        }
    }

    if (!(ctx.NAs > 0)) {
        print_line("  - Number of missing values: 0");
        return;
    }

    auto counts = ctx.NAs_by_feat.cast<py::array_t<double>>();
    std::set<long> categorical;
    if (!catvar.is_none()) {
        for (py::handle c : catvar) categorical.insert(c.cast<long>());
    }
    bool missing_categorical = false, missing_numeric = false;
    for (Py_ssize_t j = 0; j < ctx.p; ++j) {
        if (!(counts.at(j) > 0)) continue;
        (categorical.count(j) ? missing_categorical : missing_numeric) = true;
    }

    // Share of all n * p cells, while the table's percentages below are per column, over n rows:
    // 30 gaps in 100 rows by 6 columns print as 5.0%, but a column holding all 30 shows 30%.
    const double share = static_cast<double>(ctx.NAs) /
                         (static_cast<double>(ctx.n) * static_cast<double>(ctx.p)) * 100.0;
    print_line("  Caution: " + std::to_string(static_cast<long long>(ctx.NAs)) +
               " missing values (" + py::str(builtins.attr("round")(share, 1)).cast<std::string>() +
               "%) found. Missing values by feature:");

    py::dict columns;
    columns["# missing"] = ctx.NAs_by_feat.attr("astype")("int64");
    columns["% missing"] =
        np.attr("round")(ctx.NAs_by_feat / py::float_(static_cast<double>(ctx.n)) * py::int_(100), 2);
    py::object table = pd.attr("DataFrame")(columns, py::arg("index") = colnames);
    const std::string text = table.attr("to_string")().cast<std::string>();
    print_line("  " + replace_all(text, "\n", "\n  "));
    print_line("\n  Note: missing values are preserved during split search to learn from missingness itself.");
    if (missing_categorical) print_line("  - If categorical, they are treated as a separate category.");
    if (missing_numeric) {
        print_line("  - If numeric, they are " + py::str(self.attr("NA_method")).cast<std::string>() +
                   "-imputed in the leaves.");
    }

    // Missingness of a categorical column is a category of its own for the target encoder.
    if (!catvar.is_none()) {
        for (py::handle c : catvar) {
            Py_ssize_t j = c.cast<Py_ssize_t>();
            if (j < 0) j += ctx.p;
            if (!(counts.at(j) > 0)) continue;
            // The cast to object lets a numeric or pandas categorical column hold the text NaN.
            // Once that is filled in, isna no longer reports these cells, so they act as an
            // ordinary level.
            py::object col = ctx.X_copy
                                 .attr("iloc")[py::make_tuple(
                                     py::slice(py::none(), py::none(), py::none()), py::int_(j))]
                                 .attr("astype")("object");
            py::object mask = col.attr("isna")();
            col = col.attr("mask")(mask, py::str("NaN"));
            // Written back by position, so repeated column labels cannot direct it to another
            // column.
            ctx.X_copy.attr("isetitem")(j, col);
        }
    }
    self.attr("df_NAs") = table;
}

}  // namespace moltra
