/*
 * Draws a fitted tree through pydot and Graphviz and saves it as a PNG. model_to_dot calls
 * _node_info, reads the estimator's summary, gives each record a box labelled by Drawing as a
 * split or a terminal, and then links the boxes through the records' children. plot_tree chooses
 * the file name, requests either the full graph or the one that colours visited boxes only, writes
 * the image and shows it. define_drawing_methods attaches these entry points to the Python class
 * namespace.
 */
#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/helpers.hpp"
#include "core/node.hpp"
#include "module/classes.hpp"
#include "module/own_figure.hpp"
#include "module/validation.hpp"
#include "prediction/paths.hpp"

namespace moltra {

namespace {

const char* const kMissingDot =
    "Graphviz 'dot' binary not found.\n"
    "To use plot_tree(), please install Graphviz via one of the following methods:\n"
    "- Debian/Ubuntu: sudo apt-get install graphviz\n"
    "- macOS (Homebrew): brew install graphviz\n"
    "- Or see:   https://graphviz.org/download/";

// Judges by the name of the active matplotlib backend: the inline backend's name contains
// "inline", whereas a plain "agg" gives false.
bool in_notebook() {
    std::string backend = py::str(G("mpl").attr("get_backend")()).cast<std::string>();
    // A plain char may be negative, which tolower does not accept, hence the cast to unsigned
    // char.
    for (auto& c : backend) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return backend.find("inline") != std::string::npos ||
           backend.find("ipykernel") != std::string::npos;
}

// The shortest text that reads back as the same double (3.5, 12.0, 1e-05).
std::string number_text(py::handle v) {
    if (v.is_none()) return "None";
    return py::repr(py::float_(py::reinterpret_borrow<py::object>(v))).cast<std::string>();
}

std::string rounded_text(double v, int rnd) {
    // Python's own round() and repr() give the text a Python user would see: 2.0 stays "2.0", and
    // 0.25 at one decimal gives "0.2", because an exact tie goes to the even digit.
    py::object r = py::module_::import("builtins").attr("round")(py::float_(v), rnd);
    return py::repr(py::float_(r)).cast<std::string>();
}

// A coefficient of a drawn equation at `rnd` decimals; one that this rounds to zero keeps two
// significant digits instead, so that no live term drops out of the equation. Empty for an
// exactly zero coefficient.
std::string coefficient_text(double v, int rnd) {
    if (v == 0.0) return "";
    const std::string rounded = rounded_text(v, rnd);
    // Tests the rounded text rather than v. At one decimal 0.26 returns "0.3", while 0.04 becomes
    // "0.0" and falls through; "-0.0" also compares equal to zero, so small negative coefficients
    // are kept too.
    if (std::stod(rounded) != 0.0) return rounded;
    return py::repr(py::float_(precision_round(v, 1))).cast<std::string>();
}

// A DOT string literal whose text Graphviz shows as given: backslashes and quotes cannot end
// the string or start one of Graphviz's label escapes (\N, \G, \l ...), and line breaks
// become Graphviz's centred line break.
std::string dot_quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            // A raw NUL would end the text for C code that reads it, so it is drawn as a visible
            // backslash and 0.
            case '\0': out += "\\\\0"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// Literal form of a category: texts between single quotes, numbers plain.
std::string literal(py::handle v) {
    if (v.is_none()) return "NA";
    // py::str() first reduces a str subclass to a plain str, whose repr is just the quoted text.
    // repr also escapes line breaks, so a category cannot split the label over two lines.
    if (py::isinstance<py::str>(v)) return py::repr(py::str(v)).cast<std::string>();
    return py::repr(py::reinterpret_borrow<py::object>(v)).cast<std::string>();
}

std::string set_text(const std::vector<py::object>& values) {
    std::string out = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += literal(values[i]);
    }
    return out + "}";
}

bool is_categorical(py::handle catvar, long col_ix) {
    if (catvar.is_none()) return false;
    for (py::handle c : catvar) {
        // Going through int() lets NumPy integers in catvar match as well.
        if (py::int_(py::reinterpret_borrow<py::object>(c)).cast<long>() == col_ix) return true;
    }
    return false;
}

// Encoded range (lo, hi] of one column that the same-column splits above a node leave open.
struct Range {
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
};

// Climbs from the node to the root through the `parent` links and narrows the range at each
// ancestor that splits on the same column. A left turn means value <= th and caps hi; a right turn
// raises lo. A left turn at 5 and a right turn at 2 leave (2, 5]. With no such ancestor the range
// stays infinite on both sides.
Range range_at(py::dict summary, py::object id, long col_ix) {
    Range r;
    py::object child = id;
    py::object parent = py::dict(summary[id]).attr("get")("parent");
    while (!parent.is_none() && summary.contains(parent)) {
        py::dict rec = summary[parent];
        if (rec.contains("col") && rec["col_ix"].cast<long>() == col_ix) {
            py::tuple kids = rec["children"];
            const double th = rec["th_raw"].cast<double>();
            if (py::object(kids[0]).equal(child)) {
                // Nearer ancestors come first, so a looser threshold higher up must not widen the
                // range: with hi already 3, an ancestor at 5 leaves it at 3.
                r.hi = std::min(r.hi, th);
            } else {
                r.lo = std::max(r.lo, th);
            }
        }
        // Both move up together, so the next record's kids[0] is compared with the node just left
        // and tells which side the path took.
        child = parent;
        parent = rec.attr("get")("parent");
    }
    return r;
}

struct Drawing {
    py::object self;
    // Maps node id to record. A record with `col` is a split and one without it is drawn as a
    // terminal.
    py::dict summary;
    py::object colnames;
    py::object catvar;
    py::object X_encoded, X_train_copy;
    std::map<long, py::object> model_nodes;  // node id -> Node, for the column lists
    std::map<long, std::vector<py::object>> used_cat_values;
    // n_coefs is the largest Nonzeros for which a terminal box spells out its equation; rnd is the
    // number of decimals in it.
    int n_coefs = 2, rnd = 1;

    std::string column_name(py::handle index) const {
        // The names may be a single text instead of a sequence; indexing that would return one
        // character of it.
        if (py::isinstance<py::str>(colnames)) return str_text(colnames);
        return str_text(colnames[py::reinterpret_borrow<py::object>(index)]);
    }

    // Categories of the split on each side. A split below another split on the same column
    // only sees the categories that the splits above let through, so neither side lists a
    // category that cannot reach it (and a left child never ends with an empty set).
    std::string category_label(py::object id, py::dict rec) {
        const long col_ix = rec["col_ix"].cast<long>();
        const double th = rec["th_raw"].cast<double>();
        const CategoryColumn col = category_column(X_train_copy, X_encoded, col_ix);
        const Range r = range_at(summary, id, col_ix);
        const size_t n = col.encoded.size();
        // The *_all masks divide the rows by this threshold alone; the *_in masks also require
        // that the splits above let the row through. With range (2, 5] and th = 3, code 3 is
        // listed left and 4 right, while 6 appears only in right_all.
        std::vector<char> left_all(n), right_all(n), left_in(n), right_in(n);
        for (size_t i = 0; i < n; ++i) {
            const double e = col.encoded[i];
            left_all[i] = e <= th;
            right_all[i] = e > th;
            const bool reaches = (std::isnan(e) ? r.hi == std::numeric_limits<double>::infinity()
                                                : e > r.lo && e <= r.hi);
            left_in[i] = left_all[i] && reaches;
            right_in[i] = right_all[i] && reaches;
        }
        auto left = distinct_categories(col, left_in);
        auto right = distinct_categories(col, right_in);
        // A hand-edited tree may leave a side with nothing in range: fall back to every row.
        if (left.empty()) left = distinct_categories(col, left_all);
        if (right.empty()) right = distinct_categories(col, right_all);
        used_cat_values[id.cast<long>()] = left;
        const std::string name = str_text(rec["col"]);
        // Writes out the shorter side, a tie going to the left: two categories against three read
        // "in {...}" with the left ones, three against one read "≠" with the right one. Either
        // wording is true for rows that go left, which agrees with the "True" label on the edge to
        // the first child.
        if (!left.empty() && (left.size() <= right.size() || right.empty())) {
            if (left.size() == 1) return name + " = " + literal(left[0]);
            return name + " in " + set_text(left);
        }
        if (right.size() == 1) return name + " ≠ " + literal(right[0]);
        return name + " not in " + set_text(right);
    }

    std::string split_label(py::object id, py::dict rec) {
        if (is_categorical(catvar, rec["col_ix"].cast<long>())) return category_label(id, rec);
        const std::string col = str_text(rec["col"]);
        // A record without a type is labelled like kMissingRight, with the plain sign.
        const int type = rec["type"].is_none() ? kMissingRight : rec["type"].cast<int>();
        if (type == kMissingnessSplit) return col + " = NA";
        // The asterisk is the only thing that sets a kMissingLeft split apart from the plain
        // label.
        return col + (type == kMissingLeft ? " ≤* " : " ≤ ") + number_text(rec["th"]);
    }

    // Builds the text from the coefficients in `betas_orig`, or `betas` when that is None. The
    // first coefficient is the intercept and stands without a column name; exact zeros are left
    // out.
    std::string equation(long id, py::dict rec) {
        py::object coefs = rec["betas_orig"].is_none() ? rec["betas"] : rec["betas_orig"];
        auto beta = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            G("np").attr("ravel")(coefs));
        if (!beta) throw py::error_already_set();
        py::object nc_ix = py::none();
        auto found = model_nodes.find(id);
        if (found != model_nodes.end()) nc_ix = found->second.attr("nc_ix");
        std::string out = "ŷ =";
        for (py::ssize_t j = 0; j < beta.size(); ++j) {
            const std::string value = coefficient_text(beta.data()[j], rnd);
            if (value.empty()) continue;
            if (j == 0) {
                out += " " + value;
                continue;
            }
            // Coefficient j belongs to position j - 1 of nc_ix, since j = 0 is the intercept: with
            // nc_ix = [4, 7], j = 2 names column 7. Without nc_ix the coefficients are taken to
            // follow the column order, so j = 2 names column 1.
            py::object column = nc_ix.is_none() ? py::object(py::int_(j - 1))
                                                : py::object(nc_ix[py::int_(j - 1)]);
            // The sign stays with the value, so a negative slope reads "+ -1.5×name".
            out += " + " + value + "×" + column_name(column);
        }
        return out;
    }

    std::string terminal_label(long id, py::dict rec) {
        py::object r2 = rec["R2"];
        std::string r2_text;
        // R2 may already be text, which is shown as it is; a number is formatted to two decimals.
        if (py::isinstance<py::str>(r2)) {
            r2_text = str_text(r2);
        } else {
            r2_text = py::str("{:.2f}").attr("format")(py::float_(r2)).cast<std::string>();
        }
        const std::string head = "[Node " + std::to_string(id) +
                                 "], N: " + str_text(rec["samples"]) + "\nR²: " + r2_text + ", RMSE: " + str_text(rec["RMSE"]);
        const long nonzeros = rec["Nonzeros"].is_none() ? 0 : rec["Nonzeros"].cast<long>();
        const std::string mean = "\nMean(y): " + str_text(rec["Avg"]);
        // The box has three forms. With n_coefs = 2, a Nonzeros of 0 shows only the mean, 1 or 2
        // adds the equation, and 3 replaces it with the count, the top feature and its
        // correlation, which keeps the box small.
        if (nonzeros == 0) return head + mean;
        if (nonzeros <= n_coefs) return head + "\n" + equation(id, rec) + mean;
        return head + "\nNonZero Coefs: " + std::to_string(nonzeros) + "\nTop Feat: " +
               str_text(rec["topfeat"]) + "\nCorr: " + number_text(rec["topcor"]) + mean;
    }
};

// Keys the model nodes by node_id so that equation() can find the nc_ix of the summary record with
// the same id. Recursion ends at None or at a model node; any other node must have `left` and
// `right`.
void collect_model_nodes(py::handle node, std::map<long, py::object>& out) {
    if (node.is_none()) return;
    if (is_model_node(node)) {
        out[node.attr("node_id").cast<long>()] = py::reinterpret_borrow<py::object>(node);
        return;
    }
    collect_model_nodes(node.attr("left"), out);
    collect_model_nodes(node.attr("right"), out);
}

// Builds the undirected graph of the tree; `path_only` fills just the visited boxes.
py::object model_to_dot(py::object self, int n_coefs, int rnd, bool path_only) {
    // Looked up on every call: Graphviz may be installed or removed while the session runs.
    if (G("shutil").attr("which")("dot").is_none()) {
        PyErr_SetString(PyExc_RuntimeError, kMissingDot);
        throw py::error_already_set();
    }
    self.attr("_node_info")();
    Drawing d;
    d.self = self;
    d.summary = self.attr("summary");
    d.colnames = self.attr("colnamesX");
    d.catvar = py::getattr(self, "catvar", py::none());
    d.n_coefs = n_coefs;
    d.rnd = rnd;
    // A path drawing skips the backend check and so takes the 200 dpi branch below. plot_tree sets
    // 500 on either graph before writing it, so this value matters to those who call the graph
    // methods directly.
    const bool notebook = path_only ? false : in_notebook();

    py::object pydot = G("pydot");
    const std::string name =
        estimator_word(self, "model_in_leaves") == "lorix" ? "lorix_tree" : "rodedu_tree";
    py::object graph = notebook ? pydot.attr("Dot")(name, py::arg("graph_type") = "graph")
                                : pydot.attr("Dot")(name, py::arg("graph_type") = "graph",
                                                    py::arg("dpi") = 200);

    py::tuple encoded = self.attr("_get_X_encoded")();
    d.X_encoded = encoded[0];
    d.X_train_copy = encoded[1];
    if (py::isinstance(d.X_encoded, G("pd").attr("DataFrame"))) {
        d.X_encoded = d.X_encoded.attr("values");
    }
    collect_model_nodes(self.attr("root"), d.model_nodes);

    for (auto item : d.summary) {
        py::object id = py::reinterpret_borrow<py::object>(item.first);
        py::dict rec = py::reinterpret_borrow<py::dict>(item.second);
        const bool split = rec.contains("col");
        std::string label = split ? d.split_label(id, rec) : d.terminal_label(id.cast<long>(), rec);
        // Compared with Python's ==, so a NumPy True counts as visited too.
        const bool visited = py::object(rec["visit"]).equal(py::bool_(true));
        std::string fill = split ? "burlywood1" : "darkolivegreen1";
        if (path_only && !visited) fill = "white";
        // The box is named by its id as text, and the edges below spell ids the same way; a
        // different spelling would make Graphviz add a new, unlabelled box. The style value
        // carries its own quotes because DOT needs them around a comma and a space.
        graph.attr("add_node")(pydot.attr("Node")(
            str_text(id), py::arg("shape") = "box", py::arg("fillcolor") = fill,
            py::arg("style") = "\"rounded, filled\"", py::arg("label") = dot_quoted(label)));
    }
    // A second pass, so every box has been added with its label and colours before an edge refers
    // to it.
    for (auto item : d.summary) {
        py::dict rec = py::reinterpret_borrow<py::dict>(item.second);
        if (!rec.contains("children")) continue;
        py::tuple kids = rec["children"];
        for (size_t k = 0; k < kids.size(); ++k) {
            if (kids[k].is_none()) continue;
            // The first child is the side where the box's condition holds, the same reading of
            // `children` that range_at uses.
            const char* edge_label = k == 0 ? "True" : "False";
            graph.attr("add_edge")(pydot.attr("Edge")(str_text(item.first), str_text(kids[k]),
                                                      py::arg("label") = edge_label));
        }
    }
    return graph;
}

// Writes the PNG first and displays it afterwards, so the file exists whichever way it is shown. A
// depth-0 tree prints a hint and returns None before any file is written.
py::object plot_tree(py::object self, py::object filename, bool indiv, int n_coefs, int rnd) {
    require_fitted_estimator(self);
    if (py::object(self.attr("tree_depth")).equal(py::int_(0))) {
        print_line("Depth-0 VIDEZ™ tree: no tree structure to plot. Use print_model() instead.");
        return py::none();
    }
    std::string stem;
    if (!filename.is_none()) {
        // An individual drawing is saved under the stamp itself.
        const std::string stamp = indiv ? checked_stamp(filename, 4) : checked_stamp(filename);
        stem = indiv ? stamp : "tree_plot_" + stamp;
    }
    // Looked up on the Python object rather than called as model_to_dot, so a subclass that
    // overrides either method is respected.
    py::object graph = self.attr(indiv ? "_model_to_dot2" : "_model_to_dot")(
        py::arg("n_coefs_to_display") = n_coefs, py::arg("rnd") = rnd);
    const bool dated = filename.is_none();
    if (dated) {
        py::object today = G("datetime").attr("date").attr("today")();
        // The default name holds only the day, so a second unnamed drawing on that day overwrites
        // the first, and an individual drawing shares the name with a full one.
        stem = "tree_plot_" + today.attr("strftime")("%Y-%m-%d").cast<std::string>();
    }
    const std::string file = stem + ".png";
    graph.attr("set_dpi")(500);
    graph.attr("write_png")(file);
    if (dated) print_line("No filename provided. Using default file name: " + stem);

    // In a notebook the graph is rendered a second time in memory and returned as an image for the
    // cell to display. Individual drawings always take the figure route below.
    if (!indiv && in_notebook()) {
        py::object png = graph.attr("create_png")();
        return py::module_::import("IPython.display").attr("Image")(py::arg("data") = png);
    }
    // On a figure of its own, closed after it is shown: the caller's figures and current axes
    // are never drawn on or closed.
    OwnFigure own;
    py::object ax = own.figure().attr("add_subplot")();
    // Shows the file just written, so what appears on screen is the saved image.
    ax.attr("imshow")(G("mpimg").attr("imread")(file));
    ax.attr("axis")("off");
    show_figure(own.figure());
    return py::none();
}

}  // namespace

void define_drawing_methods(py::dict ns) {
    def_method(
        ns, "_model_to_dot",
        [](py::object self, int n_coefs_to_display, int rnd) {
            return model_to_dot(self, n_coefs_to_display, rnd, false);
        },
        method_doc("_model_to_dot", "n_coefs_to_display=2, rnd=1",
                   "Graphviz graph of the whole fitted tree."),
        py::arg("n_coefs_to_display") = 2, py::arg("rnd") = 1);
    def_method(
        ns, "_model_to_dot2",
        [](py::object self, int n_coefs_to_display, int rnd) {
            return model_to_dot(self, n_coefs_to_display, rnd, true);
        },
        method_doc("_model_to_dot2", "n_coefs_to_display=2, rnd=1",
                   "Graphviz graph of the fitted tree with only the visited path filled."),
        py::arg("n_coefs_to_display") = 2, py::arg("rnd") = 1);
    // The arguments arrive as plain objects so that check_arguments gets them unconverted;
    // flag_value and whole_value turn them into C++ values afterwards. The two graph methods above
    // declare int parameters instead and do no such check.
    def_method(
        ns, "plot_tree",
        [](py::object self, py::object filename, py::object indiv, py::object n_coefs_to_display,
           py::object rnd) {
            check_arguments("ZEZAVUvezizaru.plot_tree",
                            {{"filename", filename},
                             {"indiv", indiv},
                             {"n_coefs_to_display", n_coefs_to_display},
                             {"rnd", rnd}});
            return plot_tree(self, filename, flag_value(indiv), whole_value(n_coefs_to_display),
                             whole_value(rnd));
        },
        documented("ZEZAVUvezizaru.plot_tree"),
        py::arg("filename") = py::none(), py::arg("indiv") = false,
        py::arg("n_coefs_to_display") = 2, py::arg("rnd") = 1);
}

}  // namespace moltra
