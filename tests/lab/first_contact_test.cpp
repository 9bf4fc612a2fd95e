// What a new user of the lab meets first: another user's lab, a lab that
// is not there, and the lab's commands given wrong arguments, each saying
// what is wrong and what to do.
#include <sys/stat.h>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

using FirstContact = LabTest;

// Ends the refusal expected from both zvlab and zv_remote. It is compared as plain text, so $HOME
// stays unexpanded here and in what the programs print.
constexpr char kOwnLab[] = "make a lab of your own with: export ZV_LAB_DIR=$HOME/lab; zvlab create";

TEST_F(FirstContact, AnotherUsersLabNamesItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's lab is made by root here";
    // Any status but 0 skips the test: if uid 65534 cannot execute the program, the runs below
    // would fail before the lab's owner is ever looked at.
    if (run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", bin("zvlab")}).status)
        GTEST_SKIP() << "nobody cannot reach the build tree (the rerun as nobody checks the lab from its side)";
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // nobody may look, as at a lab in /var/lib
    const std::string said = "the lab at " + dir.path() + " is root's, and serves its owner alone; " + kOwnLab;
    // The list ends in env and its assignment, so whatever is appended next is the program to run
    // and its arguments, with ZV_LAB_DIR set for it.
    const std::vector<std::string> nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                             "ZV_LAB_DIR=" + dir.path()};
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"zvlab", "list"}, {"zvlab", "service", "status"}, {"zvlab", "add", "8"}, {"zvlab", "requests"}}) {
        SCOPED_TRACE(command[1]);
        std::vector<std::string> args = nobody;
        args.push_back(bin(command[0]));
        // The name in command[0] has already gone in as a full path, so copying starts one further
        // on: {"zvlab", "add", "8"} ends as the path of zvlab, then add, then 8.
        args.insert(args.end(), command.begin() + 1, command.end());
        const Outcome got = run("/usr/bin/setpriv", args);
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.err, "zvlab: " + said + "\n");
    }
    std::vector<std::string> args = nobody;
    args.insert(args.end(), {bin("zv_remote"), "7", "true"});
    const Outcome got = run("/usr/bin/setpriv", args);
    // The remote command is true, which would exit with 0, so 120 shows that zv_remote itself
    // refused. Its message has no program name in front, unlike that of zvlab.
    EXPECT_EQ(got.status, 120);
    EXPECT_EQ(got.err, said + "\n");
}

TEST_F(FirstContact, NoLabIsSaid) {
    // Nothing creates this path, so the lab is missing altogether. Status 2 is the same as for
    // another user's lab, while wrong arguments give 1.
    const std::string none = dir.path() + "/none";
    const Outcome got = run(bin("zvlab"), {"requests"}, {"ZV_LAB_DIR=" + none});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, "zvlab: no lab at " + none + " (create it with: zvlab create)\n");
}

TEST_F(FirstContact, WrongArgumentsNameWhatIsWrong) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string first_line;  // of standard error
    };
    const Case cases[] = {
        {.program = "zvlab", .args = {"sim", "7"}, .first_line = "zvlab: sim needs a router id, a position and at most 6 entries"},
        {.program = "zvlab", .args = {"sim", "7", "x"}, .first_line = "zvlab: the position must be a number above 0: x"},
        {.program = "zvlab", .args = {"interface", "7"},
         .first_line = "zvlab: interface needs a router id, a type and at most 4 entries"},
        {.program = "zvlabd", .args = {"--bogus"}, .first_line = "zvlabd: unknown option: --bogus"},
        {.program = "zvlabd", .args = {"--ready-fd"}, .first_line = "zvlabd: a descriptor must follow: --ready-fd"},
    };
    for (const Case& row : cases) {
        // Reads args[0], so every row needs at least one argument.
        SCOPED_TRACE(row.program + " " + row.args[0]);
        const std::string program = row.program == "zvlabd" ? bin("../sbin/zvlabd") : bin(row.program);
        const Outcome got = run(program, row.args, {"ZV_LAB_DIR=" + dir.path()});
        EXPECT_EQ(got.status, 1);
        // Only the first line is compared, so more text may follow it. Without a newline, find
        // gives npos and substr keeps the whole text; empty output gives an empty string and fails
        // the comparison.
        EXPECT_EQ(got.err.substr(0, got.err.find('\n')), row.first_line);
    }
}

}  // namespace
}  // namespace zvtest
