#include "table.hpp"

#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cstdlib>

namespace zvlab {
namespace {

// One character of a text: the bytes it takes and its code point; a byte
// that begins no well-formed UTF-8 sequence is one of its own, not valid.
struct Character {
    std::size_t size = 1;
    char32_t code = 0;
    bool valid = false;
};

Character next_character(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, lead, true};
    std::size_t size = 0;
    char32_t code = 0, least = 0;
    if ((lead & 0xE0) == 0xC0)
        size = 2, code = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        size = 3, code = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        size = 4, code = lead & 0x07, least = 0x10000;
    if (size == 0 || text.size() < size) return {};
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        code = code << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond Unicode are not UTF-8.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {size, code, true};
}

// Invisible characters that reorder or hide the text around them: a
// product name must not make a line say what it does not hold.
bool hides_text(char32_t code) {
    return code == 0x061C || code == 0x180E || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
           (code >= 0xFFF9 && code <= 0xFFFB);
}

// The columns a character takes on a terminal, or -1 for one that is shown
// escaped. The widths are UTF-8's whatever the caller's locale, which
// zvlab never sets; the locale is made once, as it never changes.
int columns_of(char32_t code) {
    if (hides_text(code)) return -1;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!utf8) return (code >= 0x20 && code < 0x7F) || code >= 0xA0 ? 1 : -1;
    const locale_t before = uselocale(utf8);
    const int width = wcwidth(static_cast<wchar_t>(code));
    uselocale(before);
    return width;
}

// A character as shown: itself, or its bytes escaped.
Shown glyph(std::string_view bytes, const Character& character) {
    if (character.valid && character.code == '\\') return {"\\\\", 2};
    if (const int width = character.valid ? columns_of(character.code) : -1; width >= 0)
        return {std::string(bytes), static_cast<std::size_t>(width)};
    Shown escaped;
    constexpr char kHex[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        escaped.text += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
    escaped.width = escaped.text.size();
    return escaped;
}

// Cuts the columns that shrink, the first to go first and the widest of
// them first, until a line fits in `room` or none can be cut further.
void fit(std::vector<std::size_t>& widths, const std::vector<std::size_t>& least, const std::vector<int>& cuts,
         std::size_t room) {
    if (room == 0) return;
    std::size_t total = 2 * (widths.size() - 1);
    for (const std::size_t width : widths) total += width;
    const int last = cuts.empty() ? 0 : *std::max_element(cuts.begin(), cuts.end());
    for (int turn = 1; turn <= last; ++turn)
        while (total > room) {
            std::size_t widest = widths.size();
            for (std::size_t i = 0; i < widths.size() && i < cuts.size(); ++i)
                if (cuts[i] == turn && widths[i] > least[i] && (widest == widths.size() || widths[i] > widths[widest]))
                    widest = i;
            if (widest == widths.size()) break;
            --widths[widest];
            --total;
        }
}

std::string line(const std::vector<Cell>& cells, const std::vector<std::size_t>& widths, bool colour) {
    std::string out;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const Cell& cell = cells.at(i);
        const Shown text = shown(cell.text, widths[i]);
        if (colour && !cell.colour.empty())
            out += "\x1b[" + cell.colour + "m" + text.text + "\x1b[0m";
        else
            out += text.text;
        if (i + 1 < widths.size()) out.append(widths[i] - text.width + 2, ' ');
    }
    return out + "\n";
}

}  // namespace

Shown shown(std::string_view text, std::size_t columns) {
    std::vector<Shown> glyphs;
    std::size_t total = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Character character = next_character(text.substr(at));
        glyphs.push_back(glyph(text.substr(at, character.size), character));
        total += glyphs.back().width;
        at += character.size;
    }
    const bool cut = total > columns;
    const std::size_t room = cut && columns >= 3 ? columns - 3 : columns;
    Shown whole;
    for (const Shown& one : glyphs) {
        if (whole.width + one.width > room) break;
        whole.text += one.text;
        whole.width += one.width;
    }
    if (cut && columns >= 3) whole.text += "...", whole.width += 3;
    return whole;
}

std::string for_output(int fd, std::string_view text) {
    if (isatty(fd) != 1) return std::string(text);
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        out += shown(text.substr(at, end - at)).text;
        if (end < text.size()) out += '\n';
        at = end + 1;
    }
    return out;
}

std::string json_for_output(int fd, const nlohmann::ordered_json& document) {
    return document.dump(2, ' ', isatty(fd) == 1, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Screen standard_output() {
    Screen screen;
    screen.terminal = isatty(STDOUT_FILENO) == 1;
    if (!screen.terminal) return screen;
    winsize size{};
    const char* columns = std::getenv("COLUMNS");
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        screen.width = size.ws_col;
    else if (columns && std::atoi(columns) > 0)
        screen.width = static_cast<std::size_t>(std::atoi(columns));
    else
        screen.width = 80;
    const char* no_colour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    screen.colour = (!no_colour || !*no_colour) && term && *term && std::string_view(term) != "dumb";
    return screen;
}

std::string lay_out(const Table& table, const Screen& screen) {
    const std::size_t count = table.header.size();
    std::vector<std::size_t> widths(count), least(count);
    std::vector<Cell> header;
    for (std::size_t i = 0; i < count; ++i) {
        least[i] = widths[i] = shown(table.header[i]).width;
        header.push_back({table.header[i], "1"});
    }
    for (const auto& row : table.rows)
        for (std::size_t i = 0; i < count; ++i) widths[i] = std::max(widths[i], shown(row.at(i).text).width);
    fit(widths, least, table.cuts, screen.width);
    std::string out = line(header, widths, screen.colour);
    for (const auto& row : table.rows) out += line(row, widths, screen.colour);
    return out;
}

}  // namespace zvlab
