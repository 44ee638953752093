#include "module/file_names.hpp"

namespace moltra {

std::string checked_stamp(py::handle filename) {
    const std::string stamp = py::str(filename).cast<std::string>();
    py::object os = py::module_::import("os");
    std::string seps("/\\\0", 3);
    seps += py::str(os.attr("sep")).cast<std::string>();
    if (!os.attr("altsep").is_none()) seps += py::str(os.attr("altsep")).cast<std::string>();
    if (stamp == "." || stamp == ".." || stamp.find_first_of(seps) != std::string::npos) {
        throw py::value_error("filename must be a plain name without a path: " +
                              py::repr(filename).cast<std::string>());
    }
    return stamp;
}

std::string figure_stamp(py::handle filename) {
    if (!filename.is_none()) return checked_stamp(filename);
    py::object today = G("datetime").attr("date").attr("today")();
    return today.attr("strftime")("%Y-%m-%d").cast<std::string>();
}

}  // namespace moltra
