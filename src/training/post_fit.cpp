// What a fitted model leaves for its reports: the elapsed time, the in-sample R², the node
// summary and counts, and the training table of rows with their terminal node and fitted value.
#include <cmath>
#include <string>

#include <pybind11/numpy.h>

#include "core/helpers.hpp"
#include "depth_selection/fold_utils.hpp"
#include "module/arrays.hpp"
#include "prediction/tree_queries.hpp"
#include "training/training_context.hpp"

namespace moltra {

namespace {

// The fitted-value column's name; a target name that is not text is joined by its text form.
std::string fitted_value_name(py::handle nameY) {
    if (nameY.is_none()) return "y_hat";
    return py::str(nameY).cast<std::string>() + "_hat";
}

}  // namespace

void build_post_fit_tables(py::handle self, TrainingContext& ctx) {
    py::object np = G("np");
    py::object pd = G("pd");

    // The measured span ends with model growth: the tables and the report are not part of it.
    const double time_taken_Total = wall_clock() - ctx.start_time_Total;
    ctx.auto_time = get_smart_time(time_taken_Total);

    py::object y_hat = self.attr("predict")(ctx.X, py::arg("OOD_info") = false);
    const double SSE = sse(ctx.Y, y_hat);
    const double SST = np.attr("var")(ctx.Y).cast<double>() * static_cast<double>(ctx.n);
    // A constant target divides by zero on purpose: NaN or -inf, as floating point gives.
    self.attr("modelR2") = py::float_(1.0 - SSE / SST);

    self.attr("_node_info")();
    py::dict summary = self.attr("summary");

    const py::ssize_t n_root = self.attr("n_root").cast<py::ssize_t>();
    py::array_t<int64_t> node_of_row(n_root);
    std::fill(node_of_row.mutable_data(), node_of_row.mutable_data() + n_root, int64_t{0});
    py::array_t<double> leaf_Y_hat_all(n_root);
    std::fill(leaf_Y_hat_all.mutable_data(), leaf_Y_hat_all.mutable_data() + n_root, 0.0);

    long num_nodes = 0, num_coefs_total = 0;
    for (auto item : summary) {
        ++num_nodes;
        py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
        if (entry.contains("col")) continue;
        num_coefs_total += np.attr("count_nonzero")(entry["betas"]).cast<long>();
        py::object r_ix = np.attr("asarray")(entry["row_indices"], py::arg("dtype") = "int64");
        node_of_row[r_ix] = item.first;
        leaf_Y_hat_all[r_ix] = entry["Y_hat"];
    }
    // The fitted values are the model's own predictions, taken from the predictor that
    // `predict` runs, so that the reports comparing a profile's prediction with them see the
    // same number to the last bit. A row the predictor cannot answer keeps its node's value.
    {
        CArray predicted = as_double_array(y_hat);
        if (predicted.size() == n_root) {
            double* fitted = leaf_Y_hat_all.mutable_data();
            for (py::ssize_t i = 0; i < n_root; ++i) {
                const double v = predicted.data()[i];
                if (!std::isnan(v)) fitted[i] = v;
            }
        }
    }

    self.attr("num_nodes") = py::int_(num_nodes);
    py::list leafIDs;
    for (long id : leaf_ids(self.attr("root"))) leafIDs.append(id);
    self.attr("leafIDs") = leafIDs;
    self.attr("num_leaves") = py::int_(py::len(leafIDs));
    self.attr("num_coefs_total") = py::int_(num_coefs_total);
    self.attr("tree_depth") = py::int_(tree_depth(self.attr("root")));

    // The feature table that fit copied for itself is dropped when fit returns, so the
    // training table takes over its columns instead of copying them; a caller's own table is
    // copied, so that the training table never shares its cells. The other columns are
    // added in place, where a concatenation would copy (or consolidate) the whole table.
    py::object table = ctx.X.attr("copy")(py::arg("deep") = !ctx.X_private);
    {
        // Adding columns to a table of many dtype blocks is not slow here: three columns.
        py::object warnings = G("warnings");
        py::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        try {
            warnings.attr("simplefilter")("ignore", pd.attr("errors").attr("PerformanceWarning"));
            table.attr("insert")(0, "Node_ID", node_of_row);
            // Placed side by side as a concatenation places them: an unnamed target is
            // column 0, and a name that repeats a feature's makes a second column.
            py::object y_name = ctx.Y_series.attr("name");
            table.attr("insert")(py::len(table.attr("columns")),
                                 y_name.is_none() ? py::object(py::int_(0)) : y_name,
                                 ctx.Y_series, py::arg("allow_duplicates") = true);
            table.attr("insert")(py::len(table.attr("columns")),
                                 py::str(fitted_value_name(self.attr("nameY"))), leaf_Y_hat_all,
                                 py::arg("allow_duplicates") = true);
        } catch (...) {
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
    }
    // The rows are labelled 0 to n - 1 in place: the table is this call's own object.
    table.attr("index") = pd.attr("RangeIndex")(py::len(table));
    self.attr("df_Leaf_X_train_original_Y_Yhat") = table;
}

}  // namespace moltra
