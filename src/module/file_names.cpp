/*
 * Turns a caller's `filename` into a stamp for figure names. figure_stamp uses today's date for
 * None and otherwise calls checked_stamp, which tests type, then characters, then encoded length
 * against the limit from name_max.
 */
#include "module/file_names.hpp"

namespace moltra {

namespace {

// The longest file name the working directory's file system accepts, in bytes.
std::size_t name_max(py::object os) {
    try {
        return os.attr("pathconf")(".", "PC_NAME_MAX").cast<std::size_t>();
    } catch (py::error_already_set&) {
        // Used where os.pathconf raises, for example for an unsupported name.
        return 255;
    }
}

}  // namespace

std::string checked_stamp(py::handle filename, std::size_t affix_bytes) {
    if (!py::isinstance<py::str>(filename)) {
        throw py::type_error("filename must be text (a name stamp for the figure files); got " +
                             py::repr(filename).cast<std::string>() + " of type " +
                             py::str(py::type::of(filename).attr("__name__")).cast<std::string>() +
                             ".");
    }
    const std::string stamp = filename.cast<std::string>();
    py::object os = py::module_::import("os");
    // The explicit length keeps the NUL, at which a plain C string would end.
    std::string seps("/\\\0", 3);
    seps += py::str(os.attr("sep")).cast<std::string>();
    if (!os.attr("altsep").is_none()) seps += py::str(os.attr("altsep")).cast<std::string>();
    if (stamp == "." || stamp == ".." || stamp.find_first_of(seps) != std::string::npos) {
        throw py::value_error("filename must be a plain name without a path: " +
                              py::repr(filename).cast<std::string>());
    }
    // File systems limit bytes, not characters: "é" takes two in UTF-8.
    const std::size_t bytes = py::len(os.attr("fsencode")(filename));
    const std::size_t limit = name_max(os);
    if (bytes + affix_bytes > limit) {
        // Unsigned subtraction would wrap below zero. With a limit of 255 and 32 affix bytes, 223
        // remain.
        const std::size_t room = limit > affix_bytes ? limit - affix_bytes : 0;
        throw py::value_error("filename is too long for a file name: at most " +
                              std::to_string(room) + " bytes fit with the figure's prefix; got " +
                              std::to_string(bytes) + ".");
    }
    return stamp;
}

std::string figure_stamp(py::handle filename) {
    if (!filename.is_none()) return checked_stamp(filename);
    py::object today = G("datetime").attr("date").attr("today")();
    return today.attr("strftime")("%Y-%m-%d").cast<std::string>();
}

}  // namespace moltra
