// Hostile functions, parameters, profiles and values through the commands
// the settings tools send, run by a real /bin/sh with the real sed and grep
// on a fixture settings file (the doubles' shell mode, a scratch /etc).
#include <filesystem>

#include "case.hpp"

namespace zvtest {
namespace {

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Texts that could be taken for regular expression syntax, sed syntax or
// shell syntax, or that would look like something else if any were.
const std::vector<std::string> kHostile = {
    "a.b", "a*", ".*", "[ab]", "^x", "x$", "\\", "a\\1", "&", "a&b", "it's", "\"q\"", "a b", "$(touch zv-pwned)",
    "`id`", "a;b", "a|b", "x>y", "-e", "--", "%s", "~", "#", "\xc3\xa9t\xc3\xa9", "\x01\x7f",
};
// Values may also hold slashes and line ends.
const std::vector<std::string> kHostileValues = [] {
    std::vector<std::string> values = kHostile;
    values.insert(values.end(), {"a/b", "/", "\\n", "two\nlines", "", "=", "x=y"});
    return values;
}();

// Other lines the file holds: none of them may change.
std::string bystanders(const std::string& key) {
    std::string decoy = key;  // the key with each special character made ordinary
    for (char& c : decoy)
        if (std::string_view(".*[]^$\\&/").find(c) != std::string_view::npos) c = 'X';
    return "# " + key.substr(0, key.size() - 1) + " is set above\n" + "OTHER_KEY=keep\n" + (decoy != key ? decoy + "decoy\n" : "") +
           "A.B_C=dots\n" + "AXB_C=nodots\n";
}

struct Fixture {
    TempDir etc, programs;
    std::string path;  // of the settings file, on the host

    Fixture(const std::string& profile, const std::string& function, const std::string& content) {
        const std::string dir = etc.path() + (profile.empty() ? "" : "/" + profile);
        std::filesystem::create_directories(dir);
        path = dir + "/settings." + lower(function);
        etc.write(path.substr(etc.path().size() + 1), content);
    }
    std::string script() const { return "shell " + literal(programs.path()) + "\netc " + literal(etc.path()); }
};

struct Slots {
    std::string function = "lan", parameter = "ip", profile;
};

// Changes the parameter to `value` and checks the file byte for byte, then
// reads it back with zv_paraminfo.
void change_and_read(const Slots& s, const std::string& value) {
    const std::string key = upper(s.function) + "_" + upper(s.parameter) + "=";
    const std::string others = bystanders(key);
    const Fixture fixture(s.profile, s.function, key + "old\n" + others + "W" + key + "old too\n");
    std::vector<std::string> args = {"-f", s.function, "-p", s.parameter};
    if (!s.profile.empty()) args.insert(args.end(), {"-r", s.profile});
    std::vector<std::string> change = args;
    change.insert(change.end(), {"--", "7", value});

    const Outcome changed = run_tool("zv_paramchange", change, fixture.script());
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(changed.out, "");
    EXPECT_EQ(read_file(fixture.path), key + value + "\n" + others + "W" + key + value + "\n");

    args.insert(args.end(), {"--", "7"});
    const Outcome read = run_tool("zv_paraminfo", args, fixture.script());
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, value + "\n" + "W" + key + value + "\n");
    EXPECT_FALSE(std::filesystem::exists("zv-pwned"));
}

std::string name_of(const testing::TestParamInfo<std::string>& info) { return "Text" + std::to_string(info.index); }

class Escaping : public testing::TestWithParam<std::string> {};

TEST_P(Escaping, Parameter) {
    Slots slots;
    slots.parameter = GetParam();
    change_and_read(slots, "v");
}

// Functions and profiles name files: none of the texts holds a slash.
TEST_P(Escaping, Function) {
    Slots slots;
    slots.function = GetParam();
    change_and_read(slots, "v");
}

TEST_P(Escaping, Profile) {
    Slots slots;
    slots.profile = GetParam();
    change_and_read(slots, "v");
}

INSTANTIATE_TEST_SUITE_P(HostileTexts, Escaping, testing::ValuesIn(kHostile), name_of);

class ValueEscaping : public testing::TestWithParam<std::string> {};

TEST_P(ValueEscaping, WrittenUnchanged) {
    const std::string& value = GetParam();
    if (value.find('\n') == std::string::npos) {
        change_and_read(Slots(), value);
        return;
    }
    // A line end in the value is written as it is: the setting line splits.
    const Fixture fixture("", "lan", "LAN_IP=old\nOTHER=keep\n");
    const Outcome got = run_tool("zv_paramchange", {"-f", "lan", "-p", "ip", "7", value}, fixture.script());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(fixture.path), "LAN_IP=" + value + "\nOTHER=keep\n");
}

INSTANTIATE_TEST_SUITE_P(HostileValues, ValueEscaping, testing::ValuesIn(kHostileValues), name_of);

TEST(Escaping, KeyWithALineEndChangesNothing) {
    const Fixture fixture("", "lan", "LAN_A\nB=old\nLAN_A=x\nB=y\n");
    const Outcome got = run_tool("zv_paramchange", {"-f", "lan", "-p", "a\nb", "7", "v"}, fixture.script());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(fixture.path), "LAN_A\nB=old\nLAN_A=x\nB=y\n");
}

TEST(Escaping, MissingFileFailsOnTheRouter) {
    const Fixture fixture("", "lan", "LAN_IP=1\n");
    Outcome got = run_tool("zv_paramchange", {"-f", "WiFi", "-p", "ssid", "7", "x"}, fixture.script());
    EXPECT_EQ(got.err, "Error with change item SSID in configuration WiFi to value x\n");
    EXPECT_EQ(got.status, 3);
    got = run_tool("zv_paraminfo", {"-f", "WiFi", "-p", "ssid", "7"}, fixture.script());
    EXPECT_EQ(got.err, "Error with search item SSID in configuration WiFi.\n");
    EXPECT_EQ(got.status, 3);
}

}  // namespace
}  // namespace zvtest
