/*
 * Walks a fitted tree of Python node objects, either to list its leaves or to turn its nodes into
 * plain records. Leaves are found with an explicit stack, while the records come from a recursive
 * walk that writes into one dict shared through the estimator's `summary` attribute. A whole-tree
 * run empties or creates that dict first; a run on a given subtree adds to what is already there.
 * The methods registered at the end are thin wrappers that hand Python arguments to these walks.
 */
#include "prediction/tree_queries.hpp"

#include <cmath>

#include "core/node.hpp"
#include "module/classes.hpp"
#include "prediction/number_format.hpp"

namespace moltra {

std::vector<long> leaf_ids(py::handle root) {
    std::vector<long> ids;
    std::vector<py::object> stack;
    py::object current = py::reinterpret_borrow<py::object>(root);
    // In-order walk: go left while pushing nodes, then pop one and turn to its right child. For a
    // root with leaves A and B, the pops are A, root, B, so the ids come out as A, B. The stack
    // lives on the heap, so a deep tree costs no call depth here.
    while (!stack.empty() || !current.is_none()) {
        if (!current.is_none()) {
            stack.push_back(current);
            current = current.attr("left");
        } else {
            py::object node = stack.back();
            stack.pop_back();
            if (node.attr("left").is_none() && node.attr("right").is_none()) {
                ids.push_back(node.attr("node_id").cast<long>());
            }
            // For a leaf this is None, which makes the next round pop its nearest pending
            // ancestor.
            current = node.attr("right");
        }
    }
    return ids;
}

namespace {

py::object round_to(py::handle value, int rnd) {
    return py::module_::import("builtins").attr("round")(value, rnd);
}

// Expects a node that is not None. A model node gets a record of its fit and ends the descent; any
// other node gets a split record and passes its own id down as the parent.
void walk(py::dict summary, py::handle node, py::object parent_id, int rnd, py::handle colnames) {
    py::object id = node.attr("node_id");
    py::dict rec;
    if (is_model_node(node)) {
        py::object r2 = node.attr("R2");
        // R2 can be a string, which is kept as it is because it cannot be rounded.
        rec["R2"] = py::isinstance<py::str>(r2) ? r2 : round_to(r2, rnd);
        NumberFormat fmt;
        fmt.decimal_places = rnd;
        // Root of the mean squared error: SSE = 50 over n = 200 gives sqrt(0.25) = 0.5.
        const double rmse = std::sqrt(node.attr("SSE").cast<double>() / node.attr("n").cast<double>());
        rec["RMSE"] = smart_round_str(rmse, fmt);
        rec["topfeat"] = node.attr("topfeat");
        py::object topcor = node.attr("topcor");
        rec["topcor"] = topcor.is_none() ? topcor : round_to(topcor, rnd);
        rec["samples"] = node.attr("n");
        rec["row_indices"] = node.attr("row_indices");
        rec["Avg"] = smart_round_str(node.attr("ybar"), fmt);
        rec["Nonzeros"] = node.attr("p_true");
        rec["visit"] = node.attr("visited");
        rec["betas"] = node.attr("betas");
        rec["betas_orig"] = node.attr("betas_orig");
        rec["Y_hat"] = node.attr("Y_hat");
        rec["parent"] = parent_id;
        summary[id] = rec;
        return;
    }
    py::object left = node.attr("left"), right = node.attr("right");
    py::object fi = node.attr("feature_index");
    // A plain string serves as the name for every split; indexing it would pick out a single
    // character.
    rec["col"] = py::isinstance<py::str>(colnames) ? py::reinterpret_borrow<py::object>(colnames)
                                                   : py::object(colnames[fi]);
    rec["col_ix"] = fi;
    rec["th"] = round_to(node.attr("threshold"), rnd);
    // Rounding can move a threshold past a data value, so the exact one is kept beside the display
    // value.
    rec["th_raw"] = node.attr("threshold");
    rec["type"] = node.attr("split_type");
    rec["parent"] = parent_id;
    rec["children"] = py::make_tuple(left.is_none() ? py::object(py::none()) : py::object(left.attr("node_id")),
                                     right.is_none() ? py::object(py::none()) : py::object(right.attr("node_id")));
    rec["visit"] = node.attr("visited");
    // Stored before the children are visited, so the dict lists a parent ahead of its descendants
    // and the left subtree ahead of the right.
    summary[id] = rec;
    if (!left.is_none()) walk(summary, left, id, rnd, colnames);
    if (!right.is_none()) walk(summary, right, id, rnd, colnames);
}

}  // namespace

void node_info(py::object self, py::object tree, py::object parent_id, int rnd) {
    py::object colnames = self.attr("colnamesX");
    if (tree.is_none()) {
        py::object current = py::getattr(self, "summary", py::none());
        py::dict summary;
        if (py::isinstance<py::dict>(current)) {
            // Cleared in place, so code that already holds a reference to this dict sees the new
            // records.
            summary = current;
            summary.clear();
        } else {
            self.attr("summary") = summary;
        }
        walk(summary, self.attr("root"), parent_id, rnd, colnames);
        return;
    }
    // Records are merged into the existing `summary`, which must already be set; a node id already
    // present is overwritten.
    walk(self.attr("summary"), tree, parent_id, rnd, colnames);
}

void define_tree_query_methods(py::dict ns) {
    def_method(
        ns, "_get_leaf_ids",
        [](py::object self) {
            py::object root = self.attr("root");
            py::list out;
            if (root.is_none()) return out;
            for (long id : leaf_ids(root)) out.append(id);
            return out;
        },
        method_doc("_get_leaf_ids", "", "Identifiers of the terminal nodes, left to right."));
    def_method(
        ns, "_node_info",
        [](py::object self, py::object tree, py::object parent_id, int rnd) {
            node_info(self, tree, parent_id, rnd);
        },
        method_doc("_node_info", "tree=None, parent_id=None, rnd=2",
                   "Fills `summary` with one record per node of the fitted tree."),
        py::arg("tree") = py::none(), py::arg("parent_id") = py::none(), py::arg("rnd") = 2);
}

}  // namespace moltra
