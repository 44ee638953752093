/*
 * Holds the module object and its namespace for the process, and builds docstrings, class
 * namespaces and classes from C++. set_module has to run before the namespace is read, since both
 * pointers start out null. Defaults of bound parameters collect in one dict, by qualified name and
 * then by argument.
 */
#include "module/pyenv.hpp"

#include "core/progress.hpp"

namespace moltra {

namespace {
// Borrowed for the life of the process: the module object is never finalised while the
// interpreter runs, and a failed import never reaches code that reads it.
PyObject* g_module = nullptr;
PyObject* g_dict = nullptr;
}  // namespace

void set_module(py::module_ module) {
    Py_XDECREF(g_module);
    Py_XDECREF(g_dict);
    g_module = module.ptr();
    Py_INCREF(g_module);
    // PyModule_GetDict returns a borrowed reference, so the count is raised to match the release
    // at the next call.
    g_dict = PyModule_GetDict(g_module);
    Py_INCREF(g_dict);
}

py::dict module_dict() { return py::reinterpret_borrow<py::dict>(g_dict); }

py::handle module_handle() { return py::handle(g_module); }

std::string method_doc(const char* name, const char* params, const char* description) {
    std::string p(params);
    // No parameters give "(self, /)"; "a, b=None" gives "(self, /, a, b=None)".
    std::string doc = std::string(name) + (p.empty() ? "(self, /)" : "(self, /, " + p + ")");
    doc += "\n--\n\n";
    doc += description;
    return doc;
}

std::string function_doc(const char* name, const char* params, const char* description) {
    std::string doc = std::string(name) + "(" + params + ")\n--\n\n";
    doc += description;
    return doc;
}

py::dict class_namespace(const char* name, const char* qualname) {
    py::dict ns;
    ns["__module__"] = "moltra";
    ns["__qualname__"] = qualname ? qualname : name;
    return ns;
}

py::object make_class(const char* name, py::tuple bases, py::dict ns, const char* qualname) {
    // Entries already in ns win, so qualname has no effect on a namespace that class_namespace
    // filled.
    if (!ns.contains("__module__")) ns["__module__"] = "moltra";
    if (!ns.contains("__qualname__")) ns["__qualname__"] = qualname ? qualname : name;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(name, bases, ns);
}

void print_line(const std::string& text) {
    progress_clear();
    py::print(text);
}

py::dict bound_defaults() {
    // Lives as long as the process, like the module.
    static PyObject* defaults = PyDict_New();
    return py::reinterpret_borrow<py::dict>(defaults);
}

void record_bound_default(const std::string& qualname, const char* arg, py::handle value) {
    py::dict all = bound_defaults();
    py::str key(qualname);
    // Created on the first argument of a function; recording the same argument again replaces its
    // value.
    if (!all.contains(key)) all[key] = py::dict();
    py::dict entry = all[key];
    entry[py::str(arg)] = value;
}

}  // namespace moltra
