/*
 * Checks the sed and grep command texts character by character, along with the escaping and case
 * helpers beneath them. Two tables drive parameterized tests: one row of the first feeds both
 * command builders, one row of the second feeds both escaping functions, so the differences
 * between the two outputs stand side by side. No command is run here; the expected strings are the
 * whole check.
 */
#include "zv/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One call's inputs with both expected commands. The parameter is written in upper case because
// the builders use it as given, while function may be in mixed case.
struct Command {
    const char* name;
    std::string function, parameter, profile, value;
    std::string edit;                   // settings_edit_command
    // Holds nullopt where the builder must refuse the key.
    std::optional<std::string> search;  // settings_search_command
};

// googletest finds this by argument-dependent lookup and then prints the row's name in place of
// its raw bytes.
void PrintTo(const Command& row, std::ostream* os) { *os << row.name; }

class SettingsCommands : public testing::TestWithParam<Command> {};

TEST_P(SettingsCommands, Built) {
    const Command& c = GetParam();
    SCOPED_TRACE("-f " + c.function + " -p " + c.parameter + " -r " + c.profile + " value " + c.value);
    EXPECT_EQ(zv::settings_edit_command(c.function, c.parameter, c.profile, c.value), c.edit);
    EXPECT_EQ(zv::settings_search_command(c.function, c.parameter, c.profile), c.search);
}

// Plain gives "Lan" to show both case changes, LAN_IP in the key and settings.lan in the path. In
// SpecialCharacters the key is escaped for the regex and the value for the replacement, but the
// path only gets shell quotes. QuoteInTheValue closes the quotes, writes \' and opens them again.
// LineEndInTheKey still yields an edit command, though no search command. The names become test
// names, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsCommands,
    testing::Values(
        Command{.name = "Plain",
                .function = "Lan",
                .parameter = "IP",
                .profile = "",
                .value = "10.0.0.1",
                .edit = "sed -e 's/\\(LAN_IP=\\).*/\\110.0.0.1/' -i '/etc//settings.lan'",
                .search = "grep -e 'LAN_IP=' '/etc//settings.lan'"},
        Command{.name = "Profile",
                .function = "wan",
                .parameter = "MTU",
                .profile = "p1",
                .value = "1500",
                .edit = "sed -e 's/\\(WAN_MTU=\\).*/\\11500/' -i '/etc/p1/settings.wan'",
                .search = "grep -e 'WAN_MTU=' '/etc/p1/settings.wan'"},
        Command{.name = "SpecialCharacters",
                .function = "a.b",
                .parameter = "X*[Y]",
                .profile = "my dir",
                .value = "a/b&c\\d",
                .edit = "sed -e 's/\\(A\\.B_X\\*\\[Y\\]=\\).*/\\1a\\/b\\&c\\\\d/' -i '/etc/my dir/settings.a.b'",
                .search = "grep -e 'A\\.B_X\\*\\[Y\\]=' '/etc/my dir/settings.a.b'"},
        Command{.name = "QuoteInTheValue",
                .function = "lan",
                .parameter = "NAME",
                .profile = "",
                .value = "it's",
                .edit = "sed -e 's/\\(LAN_NAME=\\).*/\\1it'\\''s/' -i '/etc//settings.lan'",
                .search = "grep -e 'LAN_NAME=' '/etc//settings.lan'"},
        Command{.name = "LineEndInTheKey",
                .function = "lan",
                .parameter = "A\nB",
                .profile = "",
                .value = "v",
                .edit = "sed -e 's/\\(LAN_A\\nB=\\).*/\\1v/' -i '/etc//settings.lan'",
                .search = std::nullopt}),
    [](const testing::TestParamInfo<Command>& p) { return std::string(p.param.name); });

struct Literal {
    const char* name;
    std::string text, regex, replacement;
};

void PrintTo(const Literal& row, std::ostream* os) { *os << row.name; }

class SettingsLiterals : public testing::TestWithParam<Literal> {};

TEST_P(SettingsLiterals, Escaped) {
    SCOPED_TRACE(testing::PrintToString(GetParam().text));
    EXPECT_EQ(zv::regex_literal(GetParam().text), GetParam().regex);
    EXPECT_EQ(zv::replacement_literal(GetParam().text), GetParam().replacement);
}

// RegexSpecials and Ampersand are the rows where the two escapings part: .*[]^$ changes only as a
// regex, & only as a replacement. A line end turns into backslash and n in the regex, but into a
// backslash before a real line end in the replacement. +?|(){} must stay bare, since in a basic
// regular expression a backslash could give them a special meaning.
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsLiterals,
    testing::Values(
        Literal{.name = "Plain", .text = "A_B=1", .regex = "A_B=1", .replacement = "A_B=1"},
        Literal{.name = "RegexSpecials", .text = ".*[]^$", .regex = "\\.\\*\\[\\]\\^\\$", .replacement = ".*[]^$"},
        Literal{.name = "Slash", .text = "a/b", .regex = "a\\/b", .replacement = "a\\/b"},
        Literal{.name = "Backslash", .text = "a\\b", .regex = "a\\\\b", .replacement = "a\\\\b"},
        Literal{.name = "Ampersand", .text = "a&b", .regex = "a&b", .replacement = "a\\&b"},
        Literal{.name = "LineEnd", .text = "a\nb", .regex = "a\\nb", .replacement = "a\\\nb"},
        Literal{.name = "ExtendedOnesStayPlain", .text = "+?|(){}", .regex = "+?|(){}", .replacement = "+?|(){}"}),
    [](const testing::TestParamInfo<Literal>& p) { return std::string(p.param.name); });

TEST(SettingsCase, OnlyAsciiLettersChange) {
    // The byte \xe4 lies outside ASCII and must pass unchanged. Both calls work in place on this
    // array, so it has to be writable, and the second starts from the result of the first.
    char text[] = "aZ_9\xe4-";
    EXPECT_STREQ(zv::toUpperCase(text), "AZ_9\xe4-");
    EXPECT_STREQ(zv::toLowerCase(text), "az_9\xe4-");
    EXPECT_EQ(zv::settings_key("LAN", "IP"), "LAN_IP=");
    EXPECT_EQ(zv::settings_path("", "lan"), "/etc//settings.lan");
}

}  // namespace
