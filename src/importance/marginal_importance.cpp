#include "importance/marginal_importance.hpp"
#include "module/own_figure.hpp"
#include "module/validation.hpp"

namespace moltra {

namespace {

// A fresh list of the feature names: the caller appends the target name to it, so the stored
// names must not be the same object. An unfitted estimator (names still None) fails here,
// before anything is computed.
py::list copy_feature_names(py::handle self) {
    py::object names = self.attr("colnamesX");
    // py::list(a_list) would be the same list, not a copy.
    if (!py::isinstance<py::list>(names) && !py::isinstance<py::tuple>(names))
        names = names.attr("to_list")();
    py::list copy;
    for (py::handle name : names) copy.append(name);
    return copy;
}

void show_marginal_chart(py::object sorted_table, const char* title) {
    py::object plt = G("plt");
    py::object colors = G("colors");
    py::object top = sorted_table.attr("head")(10);
    py::object shares = top["Importance"];
    // Bars are placed by name; text names keep one bar per row in table order, even when the
    // training columns were labelled by numbers.
    py::list labels;
    for (py::handle name : top.attr("index")) labels.append(py::str(name));

    py::tuple fig_ax = plt.attr("subplots")();
    py::object fig = fig_ax[0], ax = fig_ax[1];
    py::object cmap = colors.attr("LinearSegmentedColormap")
                          .attr("from_list")("blue_to_red", py::make_tuple("darkblue", "orangered"));
    py::object norm = colors.attr("Normalize")(py::arg("vmin") = shares.attr("min")(),
                                               py::arg("vmax") = shares.attr("max")());
    py::object bar_colors = cmap(norm(shares.attr("to_numpy")()));
    ax.attr("barh")(labels, shares.attr("to_numpy")(), py::arg("color") = bar_colors);
    ax.attr("invert_yaxis")();
    for (const char* side : {"top", "left", "right"}) {
        ax.attr("spines")[side].attr("set_visible")(false);
    }
    plt.attr("title")(title);
    plt.attr("xlabel")("Relative Individual Importance");
    show_figure(fig);
    plt.attr("close")(fig);
}

}  // namespace

py::object marginal_importance(py::handle self, bool plot, py::handle rnd) {
    std::vector<Py_ssize_t> positions;
    return marginal_importance(self, plot, rnd, positions);
}

py::object marginal_importance(py::handle self, bool plot, py::handle rnd,
                               std::vector<Py_ssize_t>& positions) {
    require_fitted_estimator(self, {"colnamesX", "df_Leaf_X_train_original_Y_Yhat"});
    py::object np = G("np");
    py::object pd = G("pd");

    py::list columns = copy_feature_names(self);
    columns.append(self.attr("nameY"));

    // The target is found by position: its label may be None.
    py::object table = self.attr("df_Leaf_X_train_original_Y_Yhat");
    py::object target = table.attr("iloc")[py::make_tuple(
        py::slice(std::nullopt, std::nullopt, std::nullopt), -2)];
    py::object target_column = target.attr("to_numpy")().attr("reshape")(-1, 1);

    py::object X_encoded = py::tuple(self.attr("_get_X_encoded")())[0];
    py::object joined =
        np.attr("concatenate")(py::make_tuple(X_encoded, target_column), py::arg("axis") = 1);
    py::object data_train = pd.attr("DataFrame")(joined, py::arg("columns") = columns);

    const bool linear = py::int_(0).equal(self.attr("tree_depth"));
    const char* method = linear ? "pearson" : "kendall";
    const char* title = linear ? "VIDEZ™ Variable Individual Importance Scores (by Pearson's rho)"
                               : "VIDEZ™ Variable Individual Importance Scores (by Kendall's tau)";
    py::object corr = data_train.attr("corr")(method);

    py::object with_target =
        corr.attr("iloc")[py::make_tuple(-1, py::slice(std::nullopt, -1, std::nullopt))];
    py::object magnitudes = with_target.attr("abs")();
    // Summed without skipping: one undefined correlation leaves every share undefined.
    py::object total = py::module_::import("builtins").attr("sum")(magnitudes);
    py::object shares = magnitudes.attr("__truediv__")(total);

    py::list share_column;
    share_column.append("Importance");
    py::object result = pd.attr("DataFrame")(shares.attr("to_numpy")(),
                                             py::arg("columns") = share_column);
    py::list by;
    by.append("Importance");
    // Sorted while the rows are labelled by position; the names are put on afterwards.
    py::object sorted_table = result.attr("sort_values")(py::arg("by") = by,
                                                         py::arg("ascending") = false);
    py::object order = sorted_table.attr("index").attr("to_numpy")();
    positions.clear();
    for (py::handle j : order) positions.push_back(j.cast<Py_ssize_t>());
    sorted_table.attr("index") = pd.attr("Index")(self.attr("colnamesX")).attr("take")(order);

    if (plot) show_marginal_chart(sorted_table, title);
    return sorted_table.attr("round")(rnd);
}

}  // namespace moltra
