#include <string>

#include "training/training_context.hpp"

namespace moltra {

namespace {

// Length in characters (code points) of UTF-8 text: every byte that does not continue a
// sequence starts a character.
size_t char_length(const std::string& s) {
    size_t count = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string repeat(char c, size_t k) { return std::string(k, c); }

}  // namespace

void print_training_banner(py::handle self) {
    const std::string version = py::str(self.attr("__version__")).cast<std::string>();
    std::string title = "VIDEZ\u2122: Model trees with sparse linear leaves [v" + version + "]";
    const int year = G("datetime").attr("date").attr("today")().attr("year").cast<int>();
    const std::string second =
        "Explainable regression, one readable linear model per leaf \u00a9 " +
        std::to_string(year);

    const size_t title_len = char_length(title);
    const size_t width = std::max(title_len, char_length(second));
    // Pads the title only when it is the shorter line. An odd gap leaves its extra space on the
    // right: a gap of 5 gives 2 spaces before and 3 after, so the title fills the width exactly.
    if (title_len < width) {
        const size_t pad = (width - title_len) / 2;
        title = repeat(' ', pad) + title + repeat(' ', pad);
        if (title_len + 2 * pad < width) title += ' ';
    }
    print_line(repeat('=', width));
    print_line(title);
    print_line(second);
    print_line(repeat('=', width));
}

}  // namespace moltra
