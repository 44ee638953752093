// Access to the module's namespace and helpers that turn C++ callables into the methods of
// ordinary Python classes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace moltra {

namespace py = pybind11;

// The module's own namespace: the dependencies are reached under the names the module binds
// at import (np, pd, scipy, ...), so a test that patches one of them sees it used.
py::dict module_dict();
void set_module(py::module_ module);
py::handle module_handle();

inline py::object G(const char* name) { return module_dict()[name]; }

// Python's bool(value). A value whose truth raises (an array of several elements, a frame)
// raises the same error here.
inline bool truthy(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// str(value) as C++ text, as the reports write a value.
inline std::string str_text(py::handle value) { return py::str(value).cast<std::string>(); }

// Docstring with a text signature, so that inspect.signature and help() show the real
// parameters: "name(self, /, a, b=None)\n--\n\n" followed by the description.
std::string method_doc(const char* name, const char* params, const char* description = "");
std::string function_doc(const char* name, const char* params, const char* description = "");

// The defaults that the bindings give their parameters, by qualified name ("Lorix.__init__",
// "ZEZAVUvezizaru.explain"), kept so that they can be compared with the declared ones.
py::dict bound_defaults();
void record_bound_default(const std::string& qualname, const char* arg, py::handle value);

template <typename... Extra>
void record_bound_defaults(py::dict ns, const char* key, const Extra&... extra) {
    if (!ns.contains("__qualname__")) return;
    const std::string qualname = py::str(ns["__qualname__"]).cast<std::string>() + "." + key;
    auto one = [&](const auto& e) {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, py::arg_v>) {
            record_bound_default(qualname, e.name, e.value);
        }
    };
    (one(extra), ...);
    (void)one;
}

// Binds `f` as a method stored in the class namespace `ns` under `key`. pybind11 treats a
// function named "__init__" as its own constructor, so an initialiser is bound under the
// class name and stored as "__init__".
template <typename F, typename... Extra>
void def_method(py::dict ns, const char* key, const char* name, F&& f, const std::string& doc,
                const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(module_handle()),
                        extra..., py::doc(doc.c_str()));
    ns[key] = cf;
    record_bound_defaults(ns, key, extra...);
}

template <typename F, typename... Extra>
void def_method(py::dict ns, const char* name, F&& f, const std::string& doc,
                const Extra&... extra) {
    def_method(ns, name, name, std::forward<F>(f), doc, extra...);
}

// Builds a class the way a class statement would: type(name, bases, namespace).
py::object make_class(const char* name, py::tuple bases, py::dict ns,
                      const char* qualname = nullptr);

// A fresh class namespace with __module__ and __qualname__ set.
py::dict class_namespace(const char* name, const char* qualname = nullptr);

// Python's print() to sys.stdout, whole lines only; a growth's progress line on screen is put
// back first, so that the line does not end in what is left of it.
void print_line(const std::string& text);

}  // namespace moltra
