// The inference table of one fitted linear model, the encoded training features and the
// printed model, for the reports that build on them.
#pragma once

#include <string>

#include "module/pyenv.hpp"

namespace moltra {

// The five results of the coefficient table, in the order callers unpack them.
struct CoefSummary {
    py::object df_out;        // every coefficient: Estimate, Std. Error, t value, P(>|t|), Significance
    py::object idx;           // int array: 0, then non_constant_ix + 1
    long num_catvars = 0;     // categorical columns with a nonzero slope
    py::list colnamesX_nz;    // displayed row names, one per nonzero coefficient
    py::object df_out_nz;     // the displayed (rounded) table of the nonzero coefficients
    py::tuple as_tuple() const;
};

// Coefficient table of a model on the columns `non_constant_ix`: `betas` holds the intercept
// then one coefficient per listed column; `X_leaf_nc_ix` the model's rows on those columns.
// Inserts "[Intercept]" at the front of `colnamesX` (the caller passes a fresh copy). With no
// more rows than nonzero slopes the statistics are NaN and the estimates are kept.
CoefSummary make_coef_summary_table(py::handle self, py::handle non_constant_ix,
                                    py::handle X_leaf_nc_ix, py::list colnamesX,
                                    py::handle betas, py::handle curr_node, int rnd,
                                    bool print_table = true);

// (X_encoded, X_train_copy), with x and x2 encoded the same way in between when given.
py::tuple get_X_encoded(py::handle self, py::handle x_original = py::none(),
                        py::handle x2_original = py::none());

// A fresh list of the stored feature names; a single name (one-dimensional training input)
// becomes a one-element list.
py::list feature_name_list(py::handle self);

// Prints, for each categorical column shown among `displayed_names`, its encoding table
// sorted by encoded value (used by the printed model and the leaf report).
void print_encoding_tables(py::handle self, py::handle displayed_names);

}  // namespace moltra
