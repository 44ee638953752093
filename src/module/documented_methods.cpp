/*
 * Wraps C++ functions in a callable descriptor that looks and binds like a Python function and
 * checks a call's arguments before passing them on. present_methods walks a finished class and
 * present_function takes a single function; both read a signature through signature_of and let
 * presented build the wrapper. presented registers the descriptor type on first use and turns the
 * signature into the Parameter list that check_call later reads. At call time __get__ binds the
 * instance, __call__ runs check_call, and then the wrapped function receives the same arguments.
 */
#include "module/documented_methods.hpp"

#include <string>
#include <vector>

namespace moltra {

namespace {

// One named parameter of a signature. A parameter that can be given either way has both
// `positional` and `keyword` set; *args and **kwargs are not stored here but as flags of
// PresentedMethod.
struct Parameter {
    std::string name;
    bool positional = false;  // may be given by position
    bool keyword = false;     // may be given by keyword
    bool required = false;    // has no default
};

// A method as help() shows it; a call is checked against `params` before `func` runs.
struct PresentedMethod {
    py::object func;
    std::string qualname;
    // In signature order, which check_call relies on: Python puts positional parameters first, so
    // an index in this list is also the argument's position.
    std::vector<Parameter> params;
    bool var_args = false, var_kwargs = false;
};

py::handle method_type() {
    // release() gives up ownership, so the reference is never dropped and no destructor touches
    // Python after the interpreter has shut down.
    static py::handle mt = py::object(py::module_::import("types").attr("MethodType")).release();
    return mt;
}

std::string quoted_list(const std::vector<std::string>& names) {
    // Python's own wording: 'a', 'a' and 'b', 'a', 'b', and 'c'.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator depends on the total: two names give 'a' and 'b', while three give 'a',
        // 'b', and 'c' with a comma before the last.
        if (i) out += names.size() > 2 ? (i + 1 == names.size() ? ", and " : ", ")
                                       : " and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void refuse(const std::string& message) { throw py::type_error(message); }

// Mirrors Python's own argument binding and raises TypeError at the first kind of mismatch: too
// many positional arguments, then unknown or doubled keywords, then missing ones. For a bound
// method, `args` includes the instance, so self is counted, as Python counts it.
void check_call(const PresentedMethod& m, const py::args& args, const py::kwargs& kwargs) {
    const std::string who = m.qualname + "()";
    size_t positional = 0, required_positional = 0;
    for (const auto& p : m.params) {
        if (!p.positional) continue;
        ++positional;
        if (p.required) ++required_positional;
    }
    const size_t given = args.size();
    if (!m.var_args && given > positional) {
        // With defaults the message gives a range: for (self, X, y=None) and four arguments it
        // reads "takes from 2 to 3 positional arguments but 4 were given".
        const std::string takes = required_positional == positional
                                      ? std::to_string(positional)
                                      : "from " + std::to_string(required_positional) + " to " +
                                            std::to_string(positional);
        refuse(who + " takes " + takes + " positional argument" + (positional == 1 ? "" : "s") +
               " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }
    // Positional-only names stay out, so the suggestion below cannot offer a name that would be
    // refused as a keyword.
    py::list keyword_names;
    for (const auto& p : m.params) {
        if (p.keyword) keyword_names.append(py::str(p.name));
    }
    for (auto item : kwargs) {
        const std::string key = py::str(item.first).cast<std::string>();
        bool known = false;
        size_t index = 0;
        for (size_t i = 0; i < m.params.size(); ++i) {
            if (m.params[i].keyword && m.params[i].name == key) {
                known = true;
                index = i;
            }
        }
        if (!known) {
            // With **kwargs an unknown name is legitimate and is left for the function to handle.
            if (m.var_kwargs) continue;
            std::string message = who + " got an unexpected keyword argument '" + key + "'";
            // The limit of 1 asks difflib for the single best match; the list is empty when
            // nothing is close enough, and then no suggestion is added.
            py::list close = py::module_::import("difflib").attr("get_close_matches")(
                py::str(key), keyword_names, 1);
            if (py::len(close) > 0) {
                message += ". Did you mean '" + py::str(close[0]).cast<std::string>() + "'?";
            }
            refuse(message);
        }
        // The position was already filled: with (self, X) and two positional arguments, X has
        // index 1, and 1 < 2 means that X= gives it a second time.
        if (m.params[index].positional && index < given) {
            refuse(who + " got multiple values for argument '" + key + "'");
        }
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < m.params.size(); ++i) {
        const auto& p = m.params[i];
        // Defaults are not filled in here; the wrapped function does that itself, so an optional
        // parameter needs no entry.
        if (!p.required || (p.positional && i < given)) continue;
        if (p.keyword && kwargs.contains(py::str(p.name))) continue;
        missing.push_back(p.name);
    }
    if (!missing.empty()) {
        refuse(who + " missing " + std::to_string(missing.size()) + " required positional argument" +
               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    }
}

void register_presented_method() {
    // pybind11 refuses to register the same C++ type twice, and presented calls this for each
    // method it wraps.
    static bool done = false;
    if (done) return;
    done = true;
    py::object scope = py::module_::import("types").attr("SimpleNamespace")();
    scope.attr("__name__") = py::str("moltra");
    // dynamic_attr gives instances a __dict__, without which presented could not set __name__,
    // __doc__ and the rest on them.
    py::class_<PresentedMethod>(scope, "function", py::dynamic_attr(), py::module_local())
        .def(
            "__get__",
            [](py::object self, py::object obj, py::object type) -> py::object {
                (void)type;
                // Access through the class, as in Cls.fit, gives the unbound descriptor, and the
                // caller then passes the instance as the first argument.
                if (obj.is_none()) return self;
                return method_type()(self, obj);
            },
            py::arg("obj"), py::arg("type") = py::none())
        .def("__call__", [](const PresentedMethod& m, py::args args, py::kwargs kwargs) {
            check_call(m, args, kwargs);
            return m.func(*args, **kwargs);
        });
}

// Accepts "fit" and "__init__" but not "_fit_leaf". The length test keeps a name made of four
// underscores from counting as special.
bool listed_by_help(const std::string& name) {
    const bool special = name.size() > 4 && name.rfind("__", 0) == 0 &&
                         name.compare(name.size() - 2, 2, "__") == 0;
    return special || name[0] != '_';
}

}  // namespace

namespace {

// The presented form of `func`, called `qualname`, with `signature` (None: unchecked calls).
py::object presented(py::object func, const std::string& name, const std::string& qualname,
                     py::object signature, py::object doc) {
    register_presented_method();
    py::object parameter = G("inspect").attr("Parameter");
    PresentedMethod m;
    m.func = func;
    m.qualname = qualname;
    if (signature.is_none()) {
        // No parameters and both flags set let check_call accept whatever it is given.
        m.var_args = m.var_kwargs = true;
    } else {
        for (py::handle p : signature.attr("parameters").attr("values")()) {
            py::object kind = p.attr("kind");
            if (kind.equal(parameter.attr("VAR_POSITIONAL"))) {
                m.var_args = true;
                continue;
            }
            if (kind.equal(parameter.attr("VAR_KEYWORD"))) {
                m.var_kwargs = true;
                continue;
            }
            Parameter q;
            q.name = py::str(p.attr("name")).cast<std::string>();
            q.positional = !kind.equal(parameter.attr("KEYWORD_ONLY"));
            q.keyword = !kind.equal(parameter.attr("POSITIONAL_ONLY"));
            // An identity test, so a default of None still counts as a default and a default's own
            // == is never run.
            q.required = p.attr("default").is(parameter.attr("empty"));
            m.params.push_back(q);
        }
    }
    // The attributes below live in the Python object's __dict__, so they can be set only after the
    // cast.
    py::object out = py::cast(std::move(m));
    out.attr("__name__") = py::str(name);
    out.attr("__qualname__") = py::str(qualname);
    out.attr("__module__") = py::str("moltra");
    if (!signature.is_none()) out.attr("__signature__") = signature;
    out.attr("__doc__") = doc;
    return out;
}

py::object signature_of(py::handle func) {
    try {
        // inspect raises when it can derive no signature for a built-in; None then tells presented
        // to leave calls unchecked.
        return G("inspect").attr("signature")(func);
    } catch (py::error_already_set&) {
        return py::none();
    }
}

}  // namespace

py::object present_function(py::object func) {
    const std::string name = py::str(func.attr("__name__")).cast<std::string>();
    return presented(func, name, name, signature_of(func), func.attr("__doc__"));
}

void present_methods(py::object cls) {
    py::object inspect = G("inspect");
    py::object parameter = inspect.attr("Parameter");
    const std::string class_qualname = py::str(cls.attr("__qualname__")).cast<std::string>();
    // The class's docstring lists the options; its __init__ says so, as a Python class's does.
    const bool class_lists_options =
        !cls.attr("__doc__").is_none() &&
        py::str(cls.attr("__doc__")).cast<std::string>().find("\nParameters\n") !=
            std::string::npos;
    // The class's __dict__ is a read-only proxy, and py::dict makes a real copy of it, so
    // replacing methods on `cls` does not disturb this loop. Inherited methods are not in it.
    py::dict own(cls.attr("__dict__"));
    for (auto item : own) {
        const std::string name = py::str(item.first).cast<std::string>();
        if (!listed_by_help(name) || !PyInstanceMethod_Check(item.second.ptr())) continue;
        // PyInstanceMethod_Function returns a borrowed reference; the wrapper needs one of its own
        // because it keeps the function.
        py::object func = py::reinterpret_borrow<py::object>(
            PyInstanceMethod_Function(item.second.ptr()));
        py::object signature = py::none();
        if (name == "__init__" && own.contains("__signature__")) {
            // The class states its options with their true defaults: the same with self first.
            py::list params;
            // The class's signature leaves out self, but a bound call passes the instance first,
            // so it is put back: (max_depth=2) becomes (self, /, max_depth=2).
            params.append(parameter("self", parameter.attr("POSITIONAL_ONLY")));
            for (py::handle p : own["__signature__"].attr("parameters").attr("values")()) {
                params.append(p);
            }
            signature = inspect.attr("Signature")(params);
        } else {
            signature = signature_of(func);
        }
        py::object doc = name == "__init__" && class_lists_options
                             ? py::object(py::str("Initialize self.  See help(type(self)) for "
                                                  "accurate signature."))
                             : py::object(func.attr("__doc__"));
        // Setting through the class also makes Python update the type's slots, so repr() reaches a
        // replaced __repr__.
        py::setattr(cls, item.first,
                    presented(func, name, class_qualname + "." + name, signature, doc));
    }
}

}  // namespace moltra
