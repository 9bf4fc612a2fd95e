// Text for a person at a terminal: what the lab's records hold (anything
// a store or a router said) shown escaped, measured in columns and laid
// out as a table that fits the terminal's width.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zvlab {

// A text as a terminal may show it: control characters, bytes that are not
// UTF-8 and characters that hide or reorder text become \xNN (each byte),
// a backslash becomes \\. At most `columns` wide, "..." marking a cut.
struct Shown {
    std::string text;
    std::size_t width = 0;  // in terminal columns
};
Shown shown(std::string_view text, std::size_t columns = std::string::npos);

// Text that holds what a router or the store said, as it goes to the
// descriptor `fd`: to a terminal each line shown escaped, its line break
// kept; to a pipe or a file its bytes whole, as scripts have always read them.
std::string for_output(int fd, std::string_view text);
// A JSON document as it goes to `fd`: on a terminal with every character
// beyond ASCII as \uXXXX, which is the same document with nothing a
// terminal acts on; stray bytes that are not UTF-8 replaced, as JSON holds no other.
std::string json_for_output(int fd, const nlohmann::ordered_json& document);

// A cell and the colour it is shown in (SGR parameters such as "32"; none
// when empty).
struct Cell {
    std::string text;
    std::string colour = {};
};

struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<Cell>> rows;  // as many cells as the header has
    // When a column is cut to fit: 0 never, else 1 first, 2 next and so on.
    std::vector<int> cuts;
};

// How standard output takes text: whether it is a terminal, how wide, and
// whether colour is welcome there (neither NO_COLOR nor TERM=dumb).
struct Screen {
    bool terminal = false;
    std::size_t width = 0;  // 0: no bound
    bool colour = false;
};
Screen standard_output();

// The table's lines: the header and each row, the columns two spaces
// apart and the last unpadded. Too wide for the screen, the columns that
// may be cut are, in their turns and the widest first, down to their
// header's width at the least.
std::string lay_out(const Table& table, const Screen& screen);

}  // namespace zvlab
