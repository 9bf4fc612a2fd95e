/*
 * Checks the two texts handed to curl, the form argument and the config line, against exact
 * expected strings. Each table row feeds one call and one comparison; curl itself is not started.
 * The C++ literals add a layer of escaping of their own, so read the expected values with that
 * layer removed.
 */
#include "zv/curl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Form {
    const char* name;
    std::string path, argument;
};

void PrintTo(const Form& row, std::ostream* os) { *os << row.name; }

class FormFile : public testing::TestWithParam<Form> {};

TEST_P(FormFile, AsCurlReadsIt) {
    // PrintToString shows the path quoted and escaped, which makes a blank at the end visible in a
    // failure.
    SCOPED_TRACE(testing::PrintToString(GetParam().path));
    EXPECT_EQ(zv::form_file(GetParam().path), GetParam().argument);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FormFile,
    testing::Values(Form{.name = "Plain",
                         .path = "/var/zarvel/conf/lte/7/base.cfg",
                         .argument = "@/var/zarvel/conf/lte/7/base.cfg"},
                    Form{.name = "BlankInside", .path = "/a b.cfg", .argument = "@/a b.cfg"},
                    Form{.name = "Semicolon", .path = "/a;type=x", .argument = "@\"/a;type=x\""},
                    Form{.name = "Comma", .path = "/a,b", .argument = "@\"/a,b\""},
                    Form{.name = "QuoteAndBackslash", .path = "/\"\\", .argument = "@\"/\\\"\\\\\""},
                    Form{.name = "BlankAtTheEnd", .path = "/a ", .argument = "@\"/a \""},
                    Form{.name = "Empty", .path = "", .argument = "@"}),
    [](const testing::TestParamInfo<Form>& p) { return std::string(p.param.name); });

struct Credentials {
    const char* name;
    std::string user, pass, line;
};

void PrintTo(const Credentials& row, std::ostream* os) { *os << row.name; }

class CurlConfigLine : public testing::TestWithParam<Credentials> {};

TEST_P(CurlConfigLine, UserAndPasswordQuoted) {
    SCOPED_TRACE(testing::PrintToString(GetParam().user) + " " + testing::PrintToString(GetParam().pass));
    EXPECT_EQ(zv::curl_config_line(GetParam().user, GetParam().pass), GetParam().line);
}

// In Specials the quote and the backslash gain a backslash, while # : / @ stay as they are inside
// the quotes. ControlCharacters expects visible escapes, so the only real line end is the one
// closing the line.
INSTANTIATE_TEST_SUITE_P(
    Texts, CurlConfigLine,
    testing::Values(
        Credentials{.name = "Plain", .user = "admin", .pass = "secret", .line = "user = \"admin:secret\"\n"},
        Credentials{.name = "Specials", .user = "a\"b", .pass = "p\\#:/@", .line = "user = \"a\\\"b:p\\\\#:/@\"\n"},
        Credentials{.name = "ControlCharacters", .user = "u\t", .pass = "\r\n", .line = "user = \"u\\t:\\r\\n\"\n"},
        Credentials{.name = "Empty", .user = "", .pass = "", .line = "user = \":\"\n"}),
    [](const testing::TestParamInfo<Credentials>& p) { return std::string(p.param.name); });

}  // namespace
