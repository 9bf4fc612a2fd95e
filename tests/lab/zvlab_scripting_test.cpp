// What zvlab gives scripts and the completion: its version, the routers'
// ids, and the whole lab as one JSON document.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

using Json = nlohmann::ordered_json;
using ZvlabForScripts = LabTest;

TEST_F(ZvlabForScripts, VersionOfTheBuild) {
    ASSERT_STRNE(ZV_VERSION, "");
    struct Case {
        std::string program;
        std::string out;
    };
    for (const Case& c : {Case{.program = bin("zvlab"), .out = std::string("zvlab ") + ZV_VERSION + "\n"},
                          Case{.program = bin("../sbin/zvlabd"), .out = std::string("zvlabd ") + ZV_VERSION + "\n"}}) {
        SCOPED_TRACE(c.program + " --version");
        // Without a lab too: the version needs none.
        const Outcome got = run(c.program, {"--version"}, {"ZV_LAB_DIR=" + dir.path() + "/none"});
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
    }
}

TEST_F(ZvlabForScripts, IdsOneALineInOrder) {
    EXPECT_EQ(lab({"list", "--ids"}).out, "");  // a lab without routers
    for (const char* id : {"12", "7", "300"}) ASSERT_EQ(lab({"add", id}).status, 0);
    ASSERT_EQ(lab({"product", "9", "XR-500"}).status, 2);  // no record, and so no router, for a router not added
    const Outcome got = lab({"list", "--ids"});
    EXPECT_EQ(got.out, "7\n12\n300\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
}

// Records are stored by router id, for routers that zvlab added, and stand
// apart from the routers. No password shows, only whether one is set; text
// that is not UTF-8 has its stray bytes replaced.
TEST_F(ZvlabForScripts, JsonOfASmallLab) {
    ASSERT_EQ(lab({"add", "7", "--port", "2022", "--password-stdin"}, "s3cret\n").status, 0);
    ASSERT_EQ(lab({"add", "8", "--user", "root", "--protocol", "ssh", "--password-stdin"}, "\n").status, 0);
    ASSERT_EQ(lab({"sim", "7", "1", "8944", "\\N", "", "two\nlines \"quoted\""}).status, 0);
    ASSERT_EQ(lab({"interface", "7", "2", "wwan0", "10.64.0.2", "mobile", "caf\xc3\xa9 \xff"}).status, 0);
    ASSERT_EQ(lab({"product", "7", "XR-500"}).status, 0);
    ASSERT_EQ(lab({"product", "9", "XR-100"}).status, 2);  // a router the lab does not have

    const Outcome got = lab({"list", "--json"});
    const std::string& d = dir.path();
    EXPECT_EQ(got.out, R"({
  "lab": ")" + d + R"(",
  "service": {
    "running": false
  },
  "routers": [
    {
      "id": 7,
      "kind": "simulated",
      "address": "127.42.0.7",
      "port": "2022",
      "user": "admin",
      "password_set": true,
      "protocol": "sim",
      "root": ")" + d + R"(/routers/7",
      "replay": null,
      "state": "down",
      "reason": "no lab service runs",
      "reboot_seconds_left": null
    },
    {
      "id": 8,
      "kind": "simulated",
      "address": "127.42.0.8",
      "port": "22",
      "user": "root",
      "password_set": false,
      "protocol": "ssh",
      "root": ")" + d + R"(/routers/8",
      "replay": null,
      "state": "down",
      "reason": "no lab service runs",
      "reboot_seconds_left": null
    }
  ],
  "records": {
    "sim": [
      {
        "router": 7,
        "position": 1,
        "entries": [
          "8944",
          null,
          "",
          "two\nlines \"quoted\"",
          null,
          null
        ]
      }
    ],
    "interface": [
      {
        "router": 7,
        "type": 2,
        "entries": [
          "wwan0",
          "10.64.0.2",
          "mobile",
          "caf)" "\xc3\xa9 \xef\xbf\xbd" R"("
        ]
      }
    ],
    "product": [
      {
        "router": 7,
        "product": "XR-500"
      }
    ]
  }
}
)");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out.find("s3cret"), std::string::npos);
}

// Listing starts no service; with one running, each router has the state
// the service gives it, a word a script can compare, and a rebooting one
// the seconds its down time has left.
TEST_F(ZvlabForScripts, JsonStatesWhileTheServiceRuns) {
    for (const char* id : {"7", "8", "9", "10"}) ASSERT_EQ(lab({"add", id}).status, 0);
    std::filesystem::remove_all(dir.path() + "/routers/10/var");  // it cannot start without it
    ASSERT_EQ(Json::parse(lab({"list", "--json"}).out)["service"], Json({{"running", false}}));
    EXPECT_EQ(lab({"service", "status"}).status, 3) << "listing started the service";

    // The first request starts the service, and the routers with it.
    ASSERT_EQ(request(7, remote_process, "true").result, 0);
    ASSERT_EQ(lab({"stop", "8"}).status, 0);
    ASSERT_EQ(lab({"reboot", "9", "--down", "600"}).status, 0);
    const Outcome status = lab({"service", "status"});
    const long pid = std::stol(status.out.substr(status.out.find("runs: pid ") + 10));

    const Outcome got = lab({"list", "--json"});
    ASSERT_EQ(got.status, 0) << got.err;
    Json listed = Json::parse(got.out);
    EXPECT_EQ(listed["service"]["running"], true);
    EXPECT_EQ(listed["service"]["pid"], pid);
    EXPECT_TRUE(listed["service"]["uptime_seconds"].is_number_integer());
    Json states = Json::object(), reasons = Json::object(), left = Json::object();
    for (const Json& router : listed["routers"]) {
        states[std::to_string(router["id"].get<int>())] = router["state"];
        reasons[std::to_string(router["id"].get<int>())] = router["reason"];
        left[std::to_string(router["id"].get<int>())] = router["reboot_seconds_left"];
    }
    EXPECT_EQ(states, Json({{"7", "up"}, {"8", "stopped"}, {"9", "rebooting"}, {"10", "down"}}));
    ASSERT_TRUE(left["9"].is_number_integer()) << left;
    EXPECT_GT(left["9"].get<int>(), 500);
    EXPECT_LE(left["9"].get<int>(), 600);
    EXPECT_EQ(left, Json({{"7", nullptr}, {"8", nullptr}, {"9", left["9"]}, {"10", nullptr}}));
    EXPECT_EQ(reasons, Json({{"7", nullptr},
                             {"8", nullptr},
                             {"9", std::to_string(left["9"].get<int>()) + " s left"},
                             {"10", "starts with its next request"}}));
}

TEST_F(ZvlabForScripts, Refusals) {
    struct Refusal {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const std::string wrong = "zvlab: list [--ids | --json]\nTry 'zvlab --help'.\n";
    const std::string no_lab = "zvlab: no lab at " + dir.path() + "/none (create it with: zvlab create)\n";
    for (const Refusal& r : {Refusal{.args = {"list", "--ids", "--json"}, .err = wrong, .status = 1},
                             Refusal{.args = {"list", "--json", "7"}, .err = wrong, .status = 1},
                             Refusal{.args = {"list", "--id"}, .err = wrong, .status = 1},
                             Refusal{.args = {"list", "7"}, .err = wrong, .status = 1},
                             Refusal{.args = {"list", "--ids"}, .err = no_lab, .status = 2},
                             Refusal{.args = {"list", "--json"}, .err = no_lab, .status = 2}}) {
        std::string line = "zvlab";
        for (const std::string& arg : r.args) line += " " + arg;
        SCOPED_TRACE(line);
        const Outcome got = run(bin("zvlab"), r.args, {"ZV_LAB_DIR=" + dir.path() + "/none"});
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.status, r.status);
    }
}


// The commands zvlab runs, as its help shows them, are the ones its
// completion offers and its man page describes.
TEST_F(ZvlabForScripts, HelpCompletionAndManPageNameTheSameCommands) {
    using Names = std::set<std::string>;
    const auto words = [](const std::string& text, const std::regex& pattern) {
        Names names;
        for (std::sregex_iterator at(text.begin(), text.end(), pattern), end; at != end; ++at) {
            std::istringstream split(std::regex_replace((*at)[1].str(), std::regex("[|,*]"), " "));
            for (std::string word; split >> word;)
                if (word != "_id_") names.insert(word);
        }
        return names;
    };
    const std::string help = lab({"--help"}).out;
    const std::string commands = help.substr(help.find("Commands:\n"));
    const Names shown = words(commands, std::regex("\n  ([-a-z|]+)"));
    EXPECT_GT(shown.size(), 20u) << help;

    const std::string completion = read_file(std::string(ZV_TESTS_DIR) + "/../completion/zarvel.bash");
    EXPECT_EQ(words(completion, std::regex("local commands=\"([^\"]*)\"")), shown);

    const std::string page = read_file(std::string(ZV_TESTS_DIR) + "/../man/zvlab.1.scd");
    const std::string described = page.substr(page.find("# COMMANDS"), page.find("\n# ", page.find("# COMMANDS") + 1) -
                                                                          page.find("# COMMANDS"));
    EXPECT_EQ(words(described, std::regex("\n(\\*[-a-z]+\\*(?:[^\n]*?, \\*[-a-z]+\\*)?)")), shown);
}

// Every command of the help, and every form of one that has them (link
// add, service stop), answers -h and --help right after it with its own
// usage and text, on standard output, without a lab and changing none.
TEST_F(ZvlabForScripts, EveryCommandAnswersHelp) {
    struct Shown {
        std::string usage;  // as the help shows it, continued lines indented
        std::string says = "";  // unindented
    };
    std::vector<Shown> rows;
    const std::string help = lab({"--help"}).out;
    const std::size_t from = help.find("Commands:\n") + 10;
    std::istringstream lines(help.substr(from, help.find("\n\n", from) - from));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("           ")) rows.back().usage += "\n" + line;
        else if (line.starts_with("      ")) rows.back().says += line.substr(6) + "\n";
        else rows.push_back({.usage = line.substr(2)});
    }
    ASSERT_GT(rows.size(), 20u) << help;

    const std::string none = dir.path() + "/none";
    const auto tree = [&] {
        std::string files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            files += entry.path().string() + " " + std::to_string(entry.last_write_time().time_since_epoch().count()) + "\n";
        return files;
    };
    const auto split = [](const std::string& text, const std::regex& between) {
        return std::vector<std::string>(std::sregex_token_iterator(text.begin(), text.end(), between, -1), {});
    };
    const std::string before = tree();
    for (const Shown& row : rows) {
        // The command's names ("start|stop"), alone and with each subcommand
        // of its forms ("record start <id> ... | record stop <id>").
        const std::string names = row.usage.substr(0, row.usage.find_first_of(" \n"));
        std::vector<std::vector<std::string>> asked;
        for (const std::string& name : split(names, std::regex("\\|"))) {
            asked.push_back({name});
            for (const std::string& form : split(row.usage, std::regex(" \\| ")))
                if (std::smatch sub; std::regex_search(form, sub, std::regex("^" + name + " ([a-z|]+)( |$)")))
                    for (const std::string& word : split(sub[1].str(), std::regex("\\|"))) asked.push_back({name, word});
        }
        const std::string usage = "zvlab " + std::regex_replace(row.usage, std::regex("\n"), "\n           ") + "\n";
        for (std::vector<std::string> args : asked)
            for (const char* option : {"--help", "-h"}) {
                args.push_back(option);
                std::string line = "zvlab";
                for (const std::string& arg : args) line += " " + arg;
                SCOPED_TRACE(line);
                const Outcome got = run(bin("zvlab"), args, {"ZV_LAB_DIR=" + none});
                EXPECT_TRUE(got.out.starts_with("usage: zvlab ")) << got.out;
                EXPECT_NE(got.out.find(usage), std::string::npos) << got.out;
                EXPECT_NE(got.out.find("\n" + row.says), std::string::npos) << got.out;
                EXPECT_EQ(got.err, "");
                EXPECT_EQ(got.status, 0);
                EXPECT_FALSE(std::filesystem::exists(none));
                // In a lab too: nothing of it changes and no service starts.
                const Outcome in_lab = lab(args);
                EXPECT_EQ(in_lab.out, got.out);
                EXPECT_EQ(in_lab.status, 0);
                args.pop_back();
            }
    }
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(lab({"service", "status"}).status, 3);

    // A form shows itself alone; a help anywhere else is the command's to take.
    struct Case {
        std::vector<std::string> args;
        std::string out = "", err = "";
        int status;
    };
    const std::string wrong_link = "zvlab: link add|set|down|up|remove <a>[:<iface>] <b>[:<iface>] [options] | link "
                                   "list [--json]\nTry 'zvlab --help'.\n";
    for (const Case& c :
         {Case{.args = {"link", "list", "--help"},
               .out = "usage: zvlab link list [--json]\n\nList the links, with their state and impairment.\n",
               .status = 0},
          Case{.args = {"stop", "-h"},
               .out = "usage: zvlab start|stop <id>\n\n" +
                      std::find_if(rows.begin(), rows.end(), [](const Shown& r) { return r.usage == "start|stop <id>"; })->says,
               .status = 0},
          Case{.args = {"link", "bogus", "--help"}, .err = wrong_link, .status = 1},
          Case{.args = {"add", "7", "--help"},
               .err = "zvlab: unknown option for add: --help\nTry 'zvlab --help'.\n",
               .status = 1}}) {
        std::string line = "zvlab";
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        const Outcome got = lab(c.args);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.status);
    }
}

}  // namespace
}  // namespace zvtest
