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
    const double time_taken_Total = G("time").attr("time")().cast<double>() - ctx.start_time_Total;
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

    py::dict fitted;
    fitted[py::str(fitted_value_name(self.attr("nameY")))] = leaf_Y_hat_all;
    py::object index = ctx.X.attr("index");
    py::object table;
    if (ctx.X.attr("columns").attr("nlevels").cast<long>() == 1) {
        // One join of the four parts, which share the table's index: the same columns, types
        // and rows as inserting the node column and joining twice.
        py::dict node_column;
        node_column["Node_ID"] = node_of_row;
        table = pd.attr("concat")(
            py::make_tuple(pd.attr("DataFrame")(node_column, py::arg("index") = index), ctx.X,
                           ctx.Y_series, pd.attr("DataFrame")(fitted, py::arg("index") = index)),
            py::arg("axis") = 1);
    } else {
        // Labels of several levels: the node column is inserted as the table names it.
        table = ctx.X.attr("copy")();
        table.attr("insert")(0, "Node_ID", node_of_row);
        table = pd.attr("concat")(py::make_tuple(table, ctx.Y_series), py::arg("axis") = 1);
        py::object fitted_frame =
            pd.attr("DataFrame")(fitted, py::arg("index") = table.attr("index"));
        table = pd.attr("concat")(py::make_tuple(table, fitted_frame), py::arg("axis") = 1);
    }
    self.attr("df_Leaf_X_train_original_Y_Yhat") =
        table.attr("reset_index")(py::arg("drop") = true);
}

}  // namespace moltra
