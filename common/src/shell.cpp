#include "zv/shell.hpp"

namespace zv {
namespace {

bool is_plain(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

std::string shell_word(std::string_view text) {
    if (text.empty()) return "''";
    if (is_plain(text)) return std::string(text);
    // Runs without a single quote go in single quotes; each single quote
    // stands alone as \'. No empty quotes are written, which some readers
    // of shell words take for a word of their own.
    std::string word;
    bool quoted = false;
    for (const char c : text) {
        if (c == '\'') {
            if (quoted) word += '\'';
            quoted = false;
            word += "\\'";
            continue;
        }
        if (!quoted) word += '\'';
        quoted = true;
        word += c;
    }
    if (quoted) word += '\'';
    return word;
}

}  // namespace zv
