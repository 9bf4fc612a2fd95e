// Caller texts reach the router's programs as one argument each, byte for
// byte: the tools run through a real /bin/sh (the doubles' shell mode) whose
// router programs record the argv they were given. A text that may look
// like an option stands after "--", as scripts pass such texts.
#include <unistd.h>

#include <random>

#include "case.hpp"
#include "zv/shell.hpp"

namespace zvtest {
namespace {

const std::vector<std::string> kHostile = {
    "a b", "  lead and trail  ", "it's", "''", "say \"hi\"", "back\\slash\\", "$(touch /tmp/zv-pwned)",
    "`id`", "${HOME}", "$HOME", "a;b", "a&b", "a&&b", "a|b", "<in", ">out", "2>&1", "*", "?", "[ab]",
    "new\nline", "tab\there", "cr\rhere", "-v", "--", "!x", "{a,b}", "~root", "#hash", "%s%n",
    "\xff\xfe\x01 bytes", "'\"'\"'", "\\'", "x'; reboot; echo '", "",
};

class RouterPrograms {
public:
    explicit RouterPrograms(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            EXPECT_EQ(symlink(ZV_RECORDER, (dir_.path() + "/" + name).c_str()), 0) << name;
    }
    std::string script() const { return "shell " + literal(dir_.path()); }

private:
    TempDir dir_;
};

std::string exec_line(const std::string& program, const std::vector<std::string>& args) {
    std::string line = "exec " + program;
    for (const std::string& arg : args) line += " " + literal(arg);
    return line;
}

// The call record without the requests: what the router programs got.
std::vector<std::string> received(const Outcome& outcome) {
    std::vector<std::string> lines;
    for (const std::string& line : outcome.calls)
        if (line.rfind("exec ", 0) == 0) lines.push_back(line);
    return lines;
}

std::string name_of(const testing::TestParamInfo<std::string>& info) { return "Text" + std::to_string(info.index); }

class Quoting : public testing::TestWithParam<std::string> {};

TEST_P(Quoting, StatusCategory) {
    const RouterPrograms programs({"status"});
    const Outcome got = run_tool("zv_status", {"7", GetParam()}, programs.script());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(received(got), (std::vector<std::string>{exec_line("status", {"-v", GetParam()})}));
    EXPECT_FALSE(access("/tmp/zv-pwned", F_OK) == 0);
}

TEST_P(Quoting, CaptureInterfaceAndExpression) {
    const RouterPrograms programs({"tcpdump", "killall"});
    const std::string expression = GetParam().empty() ? "x" : GetParam();  // an empty one is left out
    const Outcome got = run_tool("zv_tcpdump", {"-b", "-t", "1", "-i", GetParam(), "--", "7", expression}, programs.script());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(received(got), (std::vector<std::string>{exec_line("tcpdump", {"-v", "-i", GetParam(), expression}),
                                                       exec_line("killall", {"tcpdump"})}));
}

TEST_P(Quoting, PingSizeInterfaceAndAddress) {
    const RouterPrograms programs({"ping"});
    const std::string size = "5" + GetParam();  // its number must be above 0
    const Outcome got = run_tool("zv_pingb", {"-c", "2", "-s", size, "-i", GetParam(), "--", "7", GetParam()},
                                 programs.script());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(received(got),
              (std::vector<std::string>{exec_line("ping", {"-c", "2", "-s", size, "-I", GetParam(), GetParam()})}));
}

INSTANTIATE_TEST_SUITE_P(HostileTexts, Quoting, testing::ValuesIn(kHostile), name_of);

// Random byte strings, through the shell in one go.
TEST(ShellWord, RandomBytesSurviveTheShell) {
    std::mt19937 random(20261222);
    std::vector<std::string> texts;
    std::string command = "printf '%s\\0'";
    for (int i = 0; i < 500; ++i) {
        std::string text(random() % 24, ' ');
        for (char& c : text) c = static_cast<char>(1 + random() % 255);
        command += " " + zv::shell_word(text);
        texts.push_back(text);
    }
    const Outcome got = run("/bin/sh", {"-c", command});
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<std::string> back;
    for (std::size_t start = 0; start < got.out.size();) {
        const std::size_t end = got.out.find('\0', start);
        back.push_back(got.out.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(back, texts);
}

TEST(ShellWord, PlainTextsStandUnquoted) {
    EXPECT_EQ(zv::shell_word("ppp"), "ppp");
    EXPECT_EQ(zv::shell_word("Mobile_2G"), "Mobile_2G");
    EXPECT_EQ(zv::shell_word("eth0.1"), "'eth0.1'");
    EXPECT_EQ(zv::shell_word(""), "''");
    EXPECT_EQ(zv::shell_word("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace zvtest
