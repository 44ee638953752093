// The numeric root data set every model branch trains on: encoded categorical columns, the
// target as last column, the fill statistics, the filled copy and the root scaler.
#include <string>

#include <pybind11/numpy.h>

#include "core/preprocessing.hpp"
#include "training/training_context.hpp"

namespace moltra {

namespace {

py::object all_rows(py::object array, py::object cols) {
    return array[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)];
}

py::object feature_part(py::object array) {
    return all_rows(array, py::slice(py::none(), py::int_(-1), py::none()));
}

py::object as_float_array(py::object values) {
    return G("np").attr("asarray")(values, py::arg("dtype") = "float64");
}

}  // namespace

void build_root_dataset(py::handle self, TrainingContext& ctx) {
    py::object np = G("np");
    py::object pd = G("pd");
    const bool has_catvar = !ctx.catvar.is_none();

    if (has_catvar) {
        py::object wrapper = G("TargetEncoderWrapper")(ctx.cat_cols);
        py::object encoder = wrapper.attr("fit")(ctx.X_copy, ctx.Y_copy);
        self.attr("fitted_encoder") = encoder;
        py::object encoded = encoder.attr("transform")(ctx.X_copy);
        py::object joined =
            pd.attr("concat")(py::make_tuple(encoded, ctx.Y_copy), py::arg("axis") = 1);
        ctx.dataset = as_float_array(joined.attr("to_numpy")());
        ctx.Y_copy = ctx.Y_copy.attr("to_frame")();
    } else {
        ctx.Y_copy = ctx.Y_copy.attr("to_frame")();
        ctx.dataset = np.attr("column_stack")(
            py::make_tuple(as_float_array(ctx.X_copy.attr("to_numpy")()),
                           as_float_array(ctx.Y_copy.attr("to_numpy")())));
    }

    if (!self.attr("df_NAs").is_none()) {
        self.attr("stat_vals") =
            self.attr("_get_col_stat")(feature_part(ctx.dataset), self.attr("NA_method"));
    }

    // Filling never writes into its input: it hands back the same array when no cell is
    // missing, and then the filled data set is the data set itself.
    py::object features = feature_part(ctx.dataset);
    ctx.X_noNAs_LM = as_float_array(self.attr("_fill_NAs")(features));
    ctx.dataset_noNAs =
        ctx.X_noNAs_LM.is(features)
            ? ctx.dataset
            : np.attr("column_stack")(py::make_tuple(
                  ctx.X_noNAs_LM, as_float_array(ctx.Y_copy.attr("to_numpy")())));
    self.attr("root_nc_ix") = self.attr("_non_constant_cols")(ctx.X_noNAs_LM);

    G("warnings").attr("filterwarnings")("ignore", py::arg("category") = G("ConvergenceWarning"));

    if (ctx.n <= ctx.p + 1) self.attr("scaling") = py::str("stds");

    if (has_catvar) {
        py::object colnames = self.attr("colnamesX");
        bool imbalanced = false;
        for (py::handle idx : ctx.catvar) {
            py::object col = all_rows(ctx.X_noNAs_LM, py::reinterpret_borrow<py::object>(idx));
            const double q1 = np.attr("percentile")(col, 25).cast<double>();
            const double q3 = np.attr("percentile")(col, 75).cast<double>();
            if (q3 - q1 == 0.0) {
                print_line("  ℹ️ High imbalance: over 75% of values in categorical variable '" +
                           py::str(colnames[idx]).cast<std::string>() + "' (index " +
                           std::to_string(idx.cast<long long>()) + ") belong to a single category.");
                imbalanced = true;
            }
        }
        if (imbalanced && py::str(self.attr("scaling")).cast<std::string>() == "robs") {
            print_line("  ℹ️ Switching to standard scaling to avoid incorrect scaling caused by zero "
                       "IQR fallback in robust scaler.");
            self.attr("scaling") = py::str("stds");
        }
    }

    ctx.scaler = self.attr("_scale_X")(ctx.X_noNAs_LM);
    ctx.X_noNAs_LM_scaled =
        ctx.scaler.is_none() ? ctx.X_noNAs_LM : scale_rows(ctx.scaler, ctx.X_noNAs_LM);
    self.attr("X_root_scaled") = ctx.X_noNAs_LM_scaled;
    self.attr("scaler_root") = ctx.scaler;
    // No later phase reads the working copy of the table: its memory goes back now.
    ctx.X_copy = py::none();
}

}  // namespace moltra
