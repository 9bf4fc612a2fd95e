/*
 * Checks how a text is quoted so that a shell reads it back as one unchanged word. Each table row
 * pairs a raw text with the exact quoted form, and the single parameterized test compares the two
 * without starting a shell.
 */
#include "zv/shell.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Word {
    const char* name;
    std::string text, word;
};

void PrintTo(const Word& row, std::ostream* os) { *os << row.name; }

class ShellWord : public testing::TestWithParam<Word> {};

TEST_P(ShellWord, OneWord) {
    SCOPED_TRACE(testing::PrintToString(GetParam().text));
    EXPECT_EQ(zv::shell_word(GetParam().text), GetParam().word);
}

// QuoteFirst and QuoteLast pin that no empty '' pair appears beside an escaped quote: 'a gives
// \''a' and not ''\''a'. Only the empty text gives '', as it would otherwise vanish from the
// command line.
INSTANTIATE_TEST_SUITE_P(Texts, ShellWord,
                         testing::Values(Word{.name = "Plain", .text = "Mobile_2G", .word = "Mobile_2G"},
                                         Word{.name = "Dot", .text = "eth0.1", .word = "'eth0.1'"},
                                         Word{.name = "Empty", .text = "", .word = "''"},
                                         Word{.name = "Quote", .text = "it's", .word = "'it'\\''s'"},
                                         Word{.name = "OnlyQuotes", .text = "''", .word = "\\'\\'"},
                                         Word{.name = "QuoteFirst", .text = "'a", .word = "\\''a'"},
                                         Word{.name = "QuoteLast", .text = "a b'", .word = "'a b'\\'"},
                                         Word{.name = "Dollar", .text = "$(id)", .word = "'$(id)'"},
                                         Word{.name = "LineEnd", .text = "a\nb", .word = "'a\nb'"},
                                         Word{.name = "Minus", .text = "-v", .word = "'-v'"}),
                         [](const testing::TestParamInfo<Word>& p) { return std::string(p.param.name); });

}  // namespace
