/*
 * Builds the Python-level `__init__` of the tree node from one ordered table of field names, and
 * creates nodes from C++ by calling the class. The table drives both the documented signature and
 * the argument handling, so its order is the positional order callers rely on. `define_node` has
 * to run before an initializer exists for `make_node` to reach through the class.
 */
#include "core/node.hpp"

#include "module/classes.hpp"

namespace moltra {

namespace {

// Field names in constructor order, with their defaults: None except keepEN and node_id.
constexpr const char* kFields[] = {
    "split_type", "feature_index", "threshold", "left",       "right",     "SSE_red",
    "betas",      "betas_orig",    "p_true",    "R2",         "Fpval",     "SSE",
    "Y_hat",      "ds",            "d",         "y_leaf",     "ybar",      "yLB",
    "yUB",        "ymin",          "ymax",      "sigma_yL",   "sigma_yH",  "trunc_star",
    "n",          "row_indices",   "X_node",    "X_node_scaled", "scaler", "nc_ix",
    "topfeat",    "topcor",        "keepEN",    "lorix_feats", "node_id"};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

}  // namespace

py::object make_node(py::kwargs fields) { return G("Node")(**fields); }

void define_node(py::dict ns) {
    static_assert(kFieldCount == 35);
    std::string params;
    for (const char* f : kFields) {
        if (!params.empty()) params += ", ";
        params += f;
        // This text goes only into the docstring; the defaults that take effect are set in `init`
        // below, so a changed default must be edited in both places.
        if (std::string(f) == "keepEN") {
            params += "=True";
        } else if (std::string(f) == "node_id") {
            params += "=1";
        } else {
            params += "=None";
        }
    }
    // One keyword per field, stored unchanged; `visited` marks the latest root-to-leaf path.
    auto init = [](py::args args, py::kwargs kwargs) {
        if (args.size() < 1) throw py::type_error("Node.__init__ needs self");
        py::object self = args[0];
        const size_t extra = args.size() - 1;
        if (extra > static_cast<size_t>(kFieldCount)) {
            throw py::type_error("Node() takes at most 35 arguments (" + std::to_string(extra) +
                                 " given)");
        }
        py::dict d = self.attr("__dict__");
        for (int i = 0; i < kFieldCount; ++i) {
            const char* f = kFields[i];
            py::str key(f);
            // Positional values come first: with two after self, fields 0 and 1 take args[1] and
            // args[2], and field 2 onward falls back to keywords or defaults.
            if (static_cast<size_t>(i) < extra) {
                if (kwargs.contains(key)) {
                    throw py::type_error(std::string("Node() got multiple values for argument '") +
                                         f + "'");
                }
                d[key] = args[i + 1];
            } else if (kwargs.contains(key)) {
                d[key] = kwargs[key];
            } else if (std::string(f) == "keepEN") {
                d[key] = py::bool_(true);
            } else if (std::string(f) == "node_id") {
                d[key] = py::int_(1);
            } else {
                d[key] = py::none();
            }
        }
        // By now every field name is a key of `d`, so a keyword still absent from it matches no
        // field.
        for (auto item : kwargs) {
            if (!d.contains(item.first)) {
                throw py::type_error("Node() got an unexpected keyword argument '" +
                                     py::str(item.first).cast<std::string>() + "'");
            }
        }
        // Set after the keyword check, so that `visited` passed to a new node is rejected as
        // unknown.
        d["visited"] = py::bool_(false);
    };
    py::cpp_function cf(init, py::name("Node"), py::is_method(module_handle()),
                        py::doc(("Node(self, /, " + params + ")\n--\n\nA node of the tree.").c_str()));
    ns["__init__"] = cf;
}

}  // namespace moltra
