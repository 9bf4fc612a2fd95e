// The upload tools, against the doubles and a recording curl.
#include <unistd.h>

#include <algorithm>

#include "case.hpp"

namespace zvtest {
namespace {

// Both upload tools print their usage on standard output, while complaints about single options go
// to standard error. The tables therefore expect the two in different fields.
const std::string kConfUsage = "usage zv_updateconf -f <config> -t <function> [-d <confdir>] <router>\n";
const std::string kFwUsage = "usage zv_updatefw -r <release> -f <firmware> [-d <dir>] <router>\n";
// Expected on standard error with status 1 as soon as one of the four settings cannot be fetched.
const std::string kNoResponse = "No response from router.\n";

// A password that would break a URL, a shell line and curl's config alike.
const std::string kPass = "p@ss:w/o#rd\"\\";

// The router's access settings; the request named `lost` gets no answer.
std::string settings(const std::string& protocol, const std::string& lost = "") {
    // The script names each request, so these pairs are matched by name. The order in which the
    // tool must ask is fixed in requests() below.
    const std::pair<std::string, std::string> answers[] = {{"remote_status_address", "127.42.0.7"},
                                                           {"remote_status_protocol", protocol},
                                                           {"remote_status_user", "admin"},
                                                           {"remote_status_pass", kPass}};
    std::string script;
    // A lost request keeps its answer text and changes only the result to -1. A tool that looked
    // at the text and not at the result would carry on and fail the test.
    for (const auto& [request, answer] : answers)
        script += "pipe " + request + (request == lost ? " -1 " : " 0 ") + literal(answer) + "\n";
    return script;
}

// The first count requests in the order the tool must send them. It stops at the first one lost,
// so losing the user, the third, leaves requests("7", 3). The count must not exceed 4, as the list
// is indexed without a check.
std::vector<std::string> requests(const std::string& router = "7", std::size_t count = 4) {
    const std::vector<std::string> all = {"remote_status_address", "remote_status_protocol", "remote_status_user",
                                          "remote_status_pass"};
    std::vector<std::string> calls;
    for (std::size_t i = 0; i < count; ++i) calls.push_back("pipe_request " + router + " " + all[i] + " null");
    return calls;
}

// What the tool leaves behind once it became curl.
std::vector<std::string> curl(const std::string& router, const std::vector<std::string>& args,
                              const std::string& auth = "admin:p@ss:w/o#rd\\\"\\\\") {
    // The record has a fixed order: the four settings, the closing of descriptors, the start of
    // curl, then what curl read from its standard input. The last two exist only if the recording
    // curl really ran.
    std::vector<std::string> calls = requests(router);
    calls.push_back("close_all_fds -1");
    std::string exec = "exec curl";
    // Each argument is quoted by itself, which shows where one ends. "-F file=@..." is a single
    // argument with a blank inside, not an option followed by a separate value.
    for (const std::string& arg : args) exec += " " + literal(arg);
    calls.push_back(exec);
    // "-K -" makes curl read its configuration from standard input, which keeps the credentials
    // out of the argument list. Two layers of escaping meet here: auth already carries the
    // backslashes that curl's quoted value needs, so a quote in the password is written as \", and
    // literal() then escapes the whole line once more for the record.
    calls.push_back("stdin curl " + literal("user = \"" + auth + "\"\n"));
    return calls;
}

// Provides a directory that holds nothing but a recorder named curl, and runs a tool with that
// directory as its PATH. The object must live until the run is over, because it owns the
// directory.
class Upload {
public:
    // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
    // does not allow. A failed link is reported and the test goes on.
    Upload() { EXPECT_EQ(symlink(ZV_RECORDER, (programs_.path() + "/curl").c_str()), 0); }
    Outcome run(const std::string& tool, const std::vector<std::string>& args, const std::string& script,
                const Streams& streams = {}) const {
        // With this directory alone on the PATH, a curl installed on the machine cannot be started
        // by mistake.
        return run_tool(tool, args, script, {"PATH=" + programs_.path()}, streams);
    }

private:
    TempDir programs_;
};

struct UploadCase {
    std::string name;
    std::string tool;
    std::vector<std::string> args;
    std::string script;
    std::string out, err;
    int status;
    // Compared as a whole and in order, so an extra, missing or swapped call fails the case. It is
    // empty for refused arguments.
    std::vector<std::string> calls;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UploadCase. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class Uploads : public testing::TestWithParam<UploadCase> {};

TEST_P(Uploads, Run) {
    const UploadCase& c = GetParam();
    std::string line = c.tool;
    // Quoting keeps empty arguments and those with blanks recognisable in the failure message.
    for (const std::string& arg : c.args) line += " " + literal(arg);
    SCOPED_TRACE(c.name + ": " + line);
    // The temporary Upload lives to the end of this statement, so its directory is there for the
    // whole run and every case gets a new one.
    const Outcome got = Upload().run(c.tool, c.args, c.script);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.calls, c.calls);
}

// The path is the default directory, then the function from -t, the router number and the name
// from -f with .cfg added. With an empty -d only the directory part goes, leaving /lte/7/base.cfg.
const std::string kConfFile = "-F file=@/var/zarvel/conf/lte/7/base.cfg";
// The address comes from the settings script. The scheme is http unless the protocol is exactly
// "ssh": "SSH" and "ssh" with a line end both stay with http, and only https brings the --ssl
// argument.
const std::string kRestore = "http://127.42.0.7/restore_exec.cgi";

// A repeated option takes its last value, and the first operand is the router, so "7", "8" means
// 7. Numbers are read from their leading digits: the release "7x" becomes 7, and the router "x"
// becomes 0, which zv_updateconf accepts and zv_updatefw refuses. Only negative results stop a
// run; PositiveResultsGoOn answers 1 throughout and still reaches curl. A path is quoted for curl
// if it holds a semicolon, comma, quote or backslash, or starts with a blank. NegativeRouter needs
// "--", or -7 would be read as an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, Uploads,
    testing::Values(
        UploadCase{"Conf", "zv_updateconf", {"-f", "base", "-t", "lte", "7"}, settings("sim"), "", "", 0,
                   curl("7", {"--fail", "-K", "-", kConfFile, kRestore})},
        UploadCase{"ConfOverHttps", "zv_updateconf", {"7", "-t", "lte", "-f", "base"}, settings("ssh"), "", "", 0,
                   curl("7", {"--ssl", "--fail", "-K", "-", kConfFile, "https://127.42.0.7/restore_exec.cgi"})},
        UploadCase{"CapitalsAreNotSsh", "zv_updateconf", {"-f", "base", "-t", "lte", "7"}, settings("SSH"), "", "", 0,
                   curl("7", {"--fail", "-K", "-", kConfFile, kRestore})},
        UploadCase{"LineEndIsNotSsh", "zv_updateconf", {"-f", "base", "-t", "lte", "7"}, settings("ssh\n"), "", "", 0,
                   curl("7", {"--fail", "-K", "-", kConfFile, kRestore})},
        UploadCase{"RouterZeroAccepted", "zv_updateconf", {"-f", "base", "-t", "lte", "x"},
                   "pipe * 0 \"127.42.0.7\"", "", "", 0,
                   curl("0", {"--fail", "-K", "-", "-F file=@/var/zarvel/conf/lte/0/base.cfg", kRestore},
                        "127.42.0.7:127.42.0.7")},
        UploadCase{"ConfDirectoryAndLastValueWins", "zv_updateconf",
                   {"-d", "/x", "-d", "", "-f", "a", "-f", "base", "-t", "lte", "7", "8"}, settings("sim"), "", "", 0,
                   curl("7", {"--fail", "-K", "-", "-F file=@/lte/7/base.cfg", kRestore})},
        UploadCase{"PathQuotedForCurl", "zv_updateconf", {"-d", "/srv/a;b,c", "-f", "my \"best\"\\", "-t", "lte", "7"},
                   settings("sim"), "", "", 0,
                   curl("7", {"--fail", "-K", "-", "-F file=@\"/srv/a;b,c/lte/7/my \\\"best\\\"\\\\.cfg\"", kRestore})},
        UploadCase{"BlankAtTheStartQuoted", "zv_updateconf", {"-d", " conf", "-f", "base", "-t", "lte", "7"},
                   settings("sim"), "", "", 0,
                   curl("7", {"--fail", "-K", "-", "-F file=@\" conf/lte/7/base.cfg\"", kRestore})},
        UploadCase{"LongPathNeverCut", "zv_updateconf", {"-d", "/" + std::string(300, 'd'), "-f", "base", "-t", "lte", "7"},
                   settings("sim"), "", "", 0,
                   curl("7", {"--fail", "-K", "-", "-F file=@/" + std::string(300, 'd') + "/lte/7/base.cfg", kRestore})},
        UploadCase{"CurlStatusHandedOn", "zv_updateconf", {"-f", "base", "-t", "lte", "7"},
                   settings("sim") + "exit curl 22", "", "", 22, curl("7", {"--fail", "-K", "-", kConfFile, kRestore})},
        UploadCase{"PositiveResultsGoOn", "zv_updateconf", {"-f", "base", "-t", "lte", "7"}, "pipe * 1 \"x\"", "", "", 0,
                   curl("7", {"--fail", "-K", "-", kConfFile, "http://x/restore_exec.cgi"}, "x:x")},
        UploadCase{"AddressLost", "zv_updateconf", {"-f", "base", "-t", "lte", "7"},
                   settings("sim", "remote_status_address"), "", kNoResponse, 1, requests("7", 1)},
        UploadCase{"ProtocolLost", "zv_updateconf", {"-f", "base", "-t", "lte", "7"},
                   settings("sim", "remote_status_protocol"), "", kNoResponse, 1, requests("7", 2)},
        UploadCase{"UserLost", "zv_updateconf", {"-f", "base", "-t", "lte", "7"},
                   settings("sim", "remote_status_user"), "", kNoResponse, 1, requests("7", 3)},
        UploadCase{"PasswordLost", "zv_updateconf", {"-f", "base", "-t", "lte", "7"},
                   settings("sim", "remote_status_pass"), "", kNoResponse, 1, requests("7", 4)},
        UploadCase{"NoOptions", "zv_updateconf", {}, "", kConfUsage, "", 1, {}},
        UploadCase{"NoFunction", "zv_updateconf", {"-f", "base", "7"}, "", kConfUsage, "", 1, {}},
        UploadCase{"EmptyFunction", "zv_updateconf", {"-f", "base", "-t", "", "7"}, "", kConfUsage, "", 1, {}},
        UploadCase{"NoConfig", "zv_updateconf", {"-t", "lte", "7"}, "", kConfUsage, "", 1, {}},
        UploadCase{"NoRouter", "zv_updateconf", {"-f", "base", "-t", "lte"}, "", kConfUsage, "", 1, {}},
        UploadCase{"NegativeRouter", "zv_updateconf", {"-f", "base", "-t", "lte", "--", "-7"}, "", kConfUsage, "", 1,
                   {}},
        UploadCase{"ConfigWithoutValue", "zv_updateconf", {"-t", "lte", "7", "-f"}, "", kConfUsage,
                   "zv_updateconf: option requires an argument -- 'f'\n", 1, {}},
        UploadCase{"ValueTooLong", "zv_updateconf", {"-f", std::string(4096, 'f'), "-t", "lte", "7"}, "", kConfUsage,
                   "", 1, {}},
        UploadCase{"Firmware", "zv_updatefw", {"-r", "7x", "-f", "fw-1.2", "-d", "/img", "7"}, settings("ssh"), "", "",
                   0,
                   curl("7", {"--ssl", "--fail", "-K", "-", "-F file=@/img/7/fw-1.2.bin",
                              "https://127.42.0.7/update_exec.cgi"})},
        UploadCase{"FirmwareDefaultDirectory", "zv_updatefw", {"-r", "3", "-f", "fw", "7"}, settings("sim"), "", "", 0,
                   curl("7", {"--fail", "-K", "-", "-F file=@/var/zarvel/firmware/3/fw.bin",
                              "http://127.42.0.7/update_exec.cgi"})},
        UploadCase{"FirmwarePasswordLost", "zv_updatefw", {"-r", "3", "-f", "fw", "7"},
                   settings("sim", "remote_status_pass"), "", kNoResponse, 1, requests("7", 4)},
        UploadCase{"FirmwareRouterZero", "zv_updatefw", {"-r", "3", "-f", "fw", "0"}, "", kFwUsage, "", 1, {}},
        UploadCase{"FirmwareReleaseZero", "zv_updatefw", {"-r", "0", "-f", "fw", "7"}, "", kFwUsage, "", 1, {}},
        UploadCase{"FirmwareReleaseLetters", "zv_updatefw", {"-r", "new", "-f", "fw", "7"}, "", kFwUsage, "", 1, {}},
        UploadCase{"FirmwareNoName", "zv_updatefw", {"-r", "3", "7"}, "", kFwUsage, "", 1, {}},
        UploadCase{"FirmwareUnknownOption", "zv_updatefw", {"-t", "lte", "-r", "3", "-f", "fw", "7"}, "", kFwUsage,
                   "zv_updatefw: invalid option -- 't'\n", 1, {}}),
    [](const testing::TestParamInfo<UploadCase>& p) { return p.param.name; });

// The PATH leads to an empty directory, so starting curl must fail. The tool then reports it on
// standard error, and the record ends with the closing of descriptors, without the exec and stdin
// lines.
TEST(Upload, CurlMissing) {
    const TempDir empty;
    const Outcome got = run_tool("zv_updateconf", {"-f", "base", "-t", "lte", "7"}, settings("sim"),
                                 {"PATH=" + empty.path()});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Program curl is not running.\n");
    EXPECT_EQ(got.status, 1);
    std::vector<std::string> calls = requests();
    calls.push_back("close_all_fds -1");
    EXPECT_EQ(got.calls, calls);
}

// curl gets the credentials on its standard input whatever standard
// descriptors the caller left closed, and the tool's messages never land in
// the pipe or anything else it opened. The doubles open nothing below 3.
struct Closed {
    std::string name;
    // Numbers of the standard descriptors to close before the tool starts: 0 for input, 1 for
    // output, 2 for errors.
    std::vector<int> fds;
};

class ClosedDescriptors : public testing::TestWithParam<Closed> {};

// New descriptors get the lowest free number. A tool started without 0 and 1 could find its own
// pipe on those numbers and then close or overwrite an end while moving it to curl's input. The
// stdin line in the expected record proves that the credentials arrived in full.
TEST_P(ClosedDescriptors, CredentialsOnCurlsInput) {
    const std::vector<std::string> args = {"-f", "base", "-t", "lte", "7"};
    SCOPED_TRACE(GetParam().name + ": zv_updateconf -f base -t lte 7 with descriptors closed");
    const Outcome got = Upload().run("zv_updateconf", args, settings("sim"), {.closed = GetParam().fds, .out_file = ""});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.calls, curl("7", {"--fail", "-K", "-", kConfFile, kRestore}));
}

// The same check for the other tool, this time with the ssh protocol, so the https arguments are
// covered with closed descriptors as well.
TEST_P(ClosedDescriptors, FirmwareCredentialsOnCurlsInput) {
    SCOPED_TRACE(GetParam().name + ": zv_updatefw -r 3 -f fw 7 with descriptors closed");
    const Outcome got = Upload().run("zv_updatefw", {"-r", "3", "-f", "fw", "7"}, settings("ssh"), {.closed = GetParam().fds, .out_file = ""});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.calls, curl("7", {"--ssl", "--fail", "-K", "-", "-F file=@/var/zarvel/firmware/3/fw.bin",
                                    "https://127.42.0.7/update_exec.cgi"}));
}

// With curl missing, the tool has something to say after its pipe was set up. If descriptor 2 was
// closed at the start, that text must vanish and not land in whatever took the number.
TEST_P(ClosedDescriptors, MessagesGoNowhereElse) {
    SCOPED_TRACE(GetParam().name + ": zv_updateconf -f base -t lte 7, curl missing, descriptors closed");
    const TempDir empty;
    const Outcome got = run_tool("zv_updateconf", {"-f", "base", "-t", "lte", "7"}, settings("sim"),
                                 {"PATH=" + empty.path()}, {.closed = GetParam().fds, .out_file = ""});
    // For InErr, descriptor 2 is in the list and nothing is expected; for InOut it is not, and the
    // message must come through.
    const bool err_closed = std::find(GetParam().fds.begin(), GetParam().fds.end(), 2) != GetParam().fds.end();
    EXPECT_EQ(got.err, err_closed ? "" : "Program curl is not running.\n");
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 1);
    std::vector<std::string> calls = requests();
    calls.push_back("close_all_fds -1");
    EXPECT_EQ(got.calls, calls);
}

// These are the seven non-empty subsets of the three standard descriptors. Each runs through the
// three tests above, which makes 21 runs.
INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedDescriptors,
                         testing::Values(Closed{"In", {0}}, Closed{"Out", {1}}, Closed{"Err", {2}},
                                         Closed{"InOut", {0, 1}}, Closed{"InErr", {0, 2}}, Closed{"OutErr", {1, 2}},
                                         Closed{"All", {0, 1, 2}}),
                         [](const testing::TestParamInfo<Closed>& p) { return p.param.name; });

}  // namespace
}  // namespace zvtest
