/*
 * Writes and reads the quoted notation of the doubles' scripts and call records. literal turns
 * bytes into a quoted text, and words cuts a line into words, handing quoted ones to unquote,
 * which undoes the same escapes. Both directions must know the same escapes, or a text would not
 * survive the round trip.
 */
#include "text.hpp"

#include <cstdio>

namespace zvtest {

std::string literal(std::string_view text) {
    std::string out = "\"";
    // unsigned char keeps bytes from 0x80 up positive; a negative value would print as more than
    // two hex digits.
    for (const unsigned char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                // Backslash, x, two digits and the terminating zero.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out + "\"";
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at line[at] == '"'; leaves `at` behind it.
std::optional<std::string> unquote(std::string_view line, std::size_t& at) {
    std::string text;
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            ++at;
            return text;
        }
        if (c != '\\') {
            text += c;
            continue;
        }
        // A backslash as the last character has nothing to escape.
        if (++at == line.size()) return std::nullopt;
        switch (line[at]) {
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case 'x': {
            // Both digits must lie inside the line: with x at index 5, index 7 must exist.
            if (at + 2 >= line.size()) return std::nullopt;
            const int high = hex_digit(line[at + 1]), low = hex_digit(line[at + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // \x41 gives 4 * 16 + 1 = 65, the letter A.
            text += static_cast<char>(high * 16 + low);
            at += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    // The line ended before the closing quote.
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<Word>> words(std::string_view line) {
    std::vector<Word> out;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        // A # starts a comment only where a word would begin; inside a bare word or quotes it is
        // ordinary text.
        if (at == line.size() || line[at] == '#') return out;
        if (line[at] == '"') {
            auto text = unquote(line, at);
            if (!text) return std::nullopt;
            out.emplace_back(std::move(text));
            continue;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        const std::string_view word = line.substr(start, at - start);
        // Only the bare word becomes nullopt; a quoted "null" took the branch above and stays
        // text.
        if (word == "null") out.emplace_back(std::nullopt);
        else out.emplace_back(std::string(word));
    }
}

}  // namespace zvtest
