// The lab command, and the lookups served from what it stores.
#include <sys/stat.h>

#include <filesystem>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

using Zvlab = LabTest;

// Looks for single words, so the help can be reworded freely as long as these commands and the
// variable stay named.
TEST_F(Zvlab, HelpSaysWhatItDoes) {
    const Outcome got = lab({"--help"});
    EXPECT_EQ(got.status, 0);
    for (const char* word : {"create", "add", "remove", "sim", "interface", "product", "list", "ZV_LAB_DIR"})
        EXPECT_NE(got.out.find(word), std::string::npos) << word;
}

TEST_F(Zvlab, StoreIsReadableByItsOwnerOnly) {
    // The word struct is needed here, since stat is also the name of the function called below.
    struct stat info {};
    ASSERT_EQ(stat((dir.path() + "/lab.db").c_str(), &info), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits before they are
    // compared with 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(lab({"create"}).status, 0);  // again: nothing lost, nothing widened
}

TEST_F(Zvlab, CreateMakesTheWholePath) {
    // None of the three levels below the fixture's directory exists yet, so create has to make the
    // parents too.
    const std::string deeper = dir.path() + "/var/zarvel/lab";
    const Outcome got = run(bin("zvlab"), {"create"}, {"ZV_LAB_DIR=" + deeper});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "lab ready at " + deeper + "\n");
    EXPECT_TRUE(std::filesystem::exists(deeper + "/lab.db"));
}

TEST_F(Zvlab, AddListRemove) {
    const Outcome added = lab({"add", "7", "--password-stdin", "--port", "2022"}, "s3cret\n");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/routers/7/var/data"));
    EXPECT_EQ(request(7, remote_status_address, nullptr).text, "127.42.0.7");
    EXPECT_EQ(request(7, remote_status_port, nullptr).text, "2022");
    EXPECT_EQ(request(7, remote_status_user, nullptr).text, "admin");
    EXPECT_EQ(request(7, remote_status_pass, nullptr).text, "s3cret");
    EXPECT_EQ(request(7, remote_status_protocol, nullptr).text, "sim");

    const Outcome listed = lab({"list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("router 7: address 127.42.0.7, port 2022, user admin, password set"), std::string::npos);
    EXPECT_EQ(listed.out.find("s3cret"), std::string::npos) << "list must not show passwords";

    ASSERT_EQ(lab({"remove", "7"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/7"));
    EXPECT_LT(request(7, remote_status_port, nullptr).result, 0);  // no router to answer
}

// Without --password-stdin, add makes up a password itself, at least 16 characters long and not
// the same for both routers.
TEST_F(Zvlab, MadeUpPasswordsDiffer) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    ASSERT_EQ(lab({"add", "8"}).status, 0);
    const std::string first = request(7, remote_status_pass, nullptr).text;
    EXPECT_GE(first.size(), 16u);
    EXPECT_NE(first, request(8, remote_status_pass, nullptr).text);
}

TEST_F(Zvlab, InventoryServedToTheLookupTools) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    ASSERT_EQ(lab({"sim", "7", "1", "8944", "\\N", "", "line\n"}).status, 0);
    ASSERT_EQ(lab({"interface", "7", "2", "wwan0", "10.1.2.3", "mobile"}).status, 0);
    ASSERT_EQ(lab({"product", "7", "XR-500"}).status, 0);

    struct Lookup {
        const char* tool;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    for (const Lookup& l : {Lookup{"zv_sim", {"7"}, "8944", 0}, Lookup{"zv_sim", {"-i", "7"}, "", 2},
                            Lookup{"zv_sim", {"-n", "7"}, "", 0}, Lookup{"zv_sim", {"-o", "7"}, "line\n", 0},
                            Lookup{"zv_sim", {"-k", "7"}, "", 2}, Lookup{"zv_sim", {"-p", "2", "7"}, "", 2},
                            Lookup{"zv_interface", {"-t", "2", "-i", "7"}, "10.1.2.3", 0},
                            Lookup{"zv_interface", {"-t", "2", "-p", "7"}, "", 2},
                            Lookup{"zv_interface", {"7"}, "", 2}, Lookup{"zv_checkproduct", {"7"}, "XR-500", 0},
                            Lookup{"zv_checkproduct", {"8"}, "", 2}}) {
        const Outcome got = tool(l.tool, l.args);
        EXPECT_EQ(got.out, l.out) << l.tool << " " << l.args.front();
        EXPECT_EQ(got.status, l.status) << l.tool << " " << l.args.front();
        EXPECT_EQ(got.err, "");
    }

    const Outcome listed = lab({"list"});
    EXPECT_NE(listed.out.find("sim 7 1: \"8944\" \\N \"\""), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("product 7: \"XR-500\""), std::string::npos) << listed.out;
}

TEST_F(Zvlab, Refusals) {
    struct Refusal {
        std::vector<std::string> args;
        int status;
    };
    for (const Refusal& r : {Refusal{{}, 1}, Refusal{{"frobnicate"}, 1}, Refusal{{"add"}, 1}, Refusal{{"add", "0"}, 1},
                             Refusal{{"add", "65536"}, 1}, Refusal{{"add", "7x"}, 1},
                             Refusal{{"add", "7", "--port"}, 1}, Refusal{{"add", "7", "--color", "x"}, 1},
                             Refusal{{"add", "7", "--user", std::string(30, 'u')}, 1},
                             Refusal{{"sim", "7", "1", "1", "2", "3", "4", "5", "6", "7"}, 1},
                             Refusal{{"interface", "7", "0"}, 1}, Refusal{{"product", "7"}, 1},
                             Refusal{{"settings", "7", "--profile", "../.."}, 1}}) {
        const Outcome got = lab(r.args);
        EXPECT_EQ(got.status, r.status) << (r.args.empty() ? "" : r.args.front());
        EXPECT_EQ(got.out, "");
        EXPECT_NE(got.err.find("zvlab: "), std::string::npos);
    }
    const Outcome no_lab = run(bin("zvlab"), {"add", "7"}, {"ZV_LAB_DIR=" + dir.path() + "/none"});
    EXPECT_EQ(no_lab.status, 2);
    EXPECT_NE(no_lab.err.find("zvlab create"), std::string::npos);
}

// A shell in the router, fed on its standard input as a terminal would be.
// Its terminal is the router's own: the prompt and the output come on it
// together, relayed to standard output, with neither echo nor \r\n as the
// input is no terminal.
TEST_F(Zvlab, ShellInTheRouter) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    // The first process ps lists is zvinit, so the shell sees the router's processes and not the
    // host's.
    const Outcome got = lab({"shell", "7"}, "echo \"$ZV_ROUTER $(hostname) $(ps -e -o comm= | head -n 1)\"\nexit 3\n");
    // The second prompt is the one that read exit 3; no line end follows it, because the input is
    // not echoed.
    EXPECT_EQ(got.out, "router7# 7 router7 zvinit\nrouter7# ");
    EXPECT_EQ(got.err, "");
    // The status of the shell in the router becomes that of zvlab.
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(lab({"shell", "9"}).status, 2);
}

}  // namespace
}  // namespace zvtest
