// The stand-in lab under faults, each made for real: a store that cannot
// be read, many writers at once on a loaded machine, a full disk, records
// for routers the lab does not have, a router's files in the way, a lab
// service gone before it answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "fd.hpp"
#include "lab_fixture.hpp"
#include "snapshot.h"
#include "sqlite_file.hpp"
#include "store/store.hpp"
#include "wire.h"

extern char** environ;

namespace zvtest {
namespace {

std::string random_bytes(std::size_t size) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
}

// A program started at once, its output thrown away; wait() gives its status.
pid_t start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Random bytes over the cells of a table's page (its number counted from
// 1), its header and cell pointers kept: SQLite still finds its way to
// them, so a lookup of a row they held finds nothing rather than an error.
std::string cells_damaged(std::string file, std::size_t page) {
    const auto byte = [&](std::size_t at) -> std::size_t { return static_cast<unsigned char>(file.at(at)); };
    const std::size_t size = byte(16) << 8 | byte(17), start = (page - 1) * size;
    const std::size_t header = start + (page == 1 ? 100 : 0), end = start + size;
    const std::size_t cells = start + (byte(header + 5) << 8 | byte(header + 6));
    if (byte(header) == 13 && cells < end) file.replace(cells, end - cells, random_bytes(end - cells));
    return file;
}

std::size_t root_page(const std::string& db, const std::string& table) {
    return static_cast<std::size_t>(sql_number(db, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'"));
}

using StoreFaults = LabTest;

struct Damage {
    const char* name;
    std::function<void(const std::string& db, const std::string& good)> make;
    std::string cause;
    // What SQLite says of random cells depends on the bytes: a malformed
    // page, or a record that claims more than any may hold.
    std::string or_cause = "";
    bool named_in(const std::string& text) const {
        return text.find(cause) != std::string::npos || (!or_cause.empty() && text.find(or_cause) != std::string::npos);
    }
};

// A store that cannot be read is never taken for a lab without the router:
// every call is negative with a text that names the file and the cause.
TEST_F(StoreFaults, UnreadableStoreIsToldApartFromAnUnknownRouter) {
    const Damage damages[] = {
        {.name = "Truncated",
         .make = [](const std::string& db, const std::string& good) { std::ofstream(db) << good.substr(0, 3000); },
         .cause = "database disk image is malformed"},
        {.name = "RandomBytes",
         .make = [](const std::string& db, const std::string&) { std::ofstream(db) << random_bytes(8192); },
         .cause = "file is not a database"},
        {.name = "DamagedPage",
         .make = [](const std::string& db, const std::string& good) {
             std::ofstream(db) << good.substr(0, 4096) + random_bytes(good.size() - 4096);
         },
         .cause = "database disk image is malformed"},
        {.name = "RoutersCellsRandom",
         .make = [](const std::string& db, const std::string& good) {
             const std::size_t page = root_page(db, "routers");
             std::ofstream(db) << cells_damaged(good, page);
         },
         .cause = "database disk image is malformed",
         .or_cause = "string or blob too big"},
        {.name = "EveryTablesCellsRandom",
         .make = [](const std::string& db, const std::string& good) {
             std::string damaged = good;
             for (std::size_t page = 2; page <= good.size() / 4096; ++page) damaged = cells_damaged(damaged, page);
             std::ofstream(db) << damaged;
         },
         .cause = "database disk image is malformed",
         .or_cause = "string or blob too big"},
        {.name = "Emptied",
         .make = [](const std::string& db, const std::string&) { std::ofstream{db}; },
         .cause = "the file is empty"},
        {.name = "DirectoryInItsPlace",
         .make = [](const std::string& db, const std::string&) {
             std::filesystem::remove(db);
             std::filesystem::create_directory(db);
         },
         .cause = "unable to open database file"},
        {.name = "NewerSchema",
         .make = [](const std::string& db, const std::string&) { sql(db, "PRAGMA user_version = 99"); },
         .cause = "has schema version 99, newer than this lab's " + std::to_string(lab::schema_version())},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const TempDir lab_dir;
        ASSERT_EQ(setenv("ZV_LAB_DIR", lab_dir.path().c_str(), 1), 0);
        const auto zvlab = [&](const std::vector<std::string>& args) {
            return run(bin("zvlab"), args, {"ZV_LAB_DIR=" + lab_dir.path()});
        };
        ASSERT_EQ(zvlab({"create"}).status, 0);
        ASSERT_EQ(zvlab({"add", "21", "--port", "2022"}).status, 0);
        ASSERT_EQ(zvlab({"sim", "21", "1", "8944"}).status, 0);
        ASSERT_EQ(request(21, remote_status_port, nullptr).text, "2022");  // the service reads it
        ASSERT_EQ(zvlab({"service", "stop"}).status, 0);
        // What an idle lab holds: everything in the database file itself.
        const std::string db = lab_dir.path() + "/lab.db";
        sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        std::filesystem::remove(db + "-wal");
        std::filesystem::remove(db + "-shm");
        damage.make(db, read_file(db));
        const std::string damaged = std::filesystem::is_regular_file(db) ? read_file(db) : "";

        // Router 22 is one the lab never had: not said to be unknown either.
        for (const int router : {21, 22})
            for (const client_request code : {remote_status_port, remote_change_port, remote_process}) {
                const Answer got = request(router, code, code == remote_status_port ? nullptr : "2");
                EXPECT_LT(got.result, 0) << router << " " << code;
                EXPECT_NE(got.text.find(db), std::string::npos) << router << " " << code << ": " << got.text;
                EXPECT_TRUE(damage.named_in(got.text)) << router << " " << code << ": " << got.text;
            }
        for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"zv_remoteinfo", {"-p", "21"}}, {"zv_sim", {"21"}}, {"zv_checkproduct", {"21"}}}) {
            const Outcome got = run(bin(tool), args, {"ZV_LAB_DIR=" + lab_dir.path()});
            EXPECT_EQ(got.status, 2) << tool;
            EXPECT_EQ(got.out, "") << tool;
        }
        const Outcome remote = run(bin("zv_remote"), {"21", "true"}, {"ZV_LAB_DIR=" + lab_dir.path()});
        EXPECT_EQ(remote.status, 120);
        EXPECT_EQ(remote.out, "");
        EXPECT_NE(remote.err.find(db), std::string::npos) << remote.err;
        EXPECT_TRUE(damage.named_in(remote.err)) << remote.err;
        EXPECT_EQ(run(bin("zv_remotechange"), {"-p", "2", "21"}, {"ZV_LAB_DIR=" + lab_dir.path()}).status, 1);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"list"},
                 {"list", "--json"},
                 {"list", "--ids"},
                 {"add", "22"},
                 {"remove", "21"},
                 {"remove", "22"},
                 {"accept-key", "21"},
                 {"capture", "21", "mgmt0"},
                 {"sim", "21", "2", "x"},
                 {"product", "21", "XR"},
                 {"status", "21", "ppp", "Signal", "-71dBm"},
                 {"log", "21", "slog", "x"},
                 {"settings", "21", "lan", "A=1"},
                 {"mobile", "21", "1.2.3.4"},
                 {"web", "start", "21"},
                 {"start", "21"}}) {
            SCOPED_TRACE("zvlab " + args.front() + (args.size() > 1 ? " " + args[1] : ""));
            const Outcome got = zvlab(args);
            EXPECT_EQ(got.status, 2);
            EXPECT_EQ(got.err.rfind("zvlab: ", 0), 0u) << got.err;
            EXPECT_NE(got.err.find(db), std::string::npos) << got.err;
            EXPECT_TRUE(damage.named_in(got.err)) << got.err;
        }
        // Every write was refused before it was made.
        if (!damaged.empty()) {
            EXPECT_TRUE(read_file(db) == damaged) << "lab.db was written";
        }
        EXPECT_EQ(zvlab({"service", "stop"}).status, 0);
    }
    ASSERT_EQ(setenv("ZV_LAB_DIR", dir.path().c_str(), 1), 0);
}

// A store made before versions were recorded is brought up to this one in
// place, with everything it held.
TEST_F(StoreFaults, OlderStoreIsMigratedInPlace) {
    const std::string db = dir.path() + "/lab.db";
    std::filesystem::remove(db);
    sql(db,
        "CREATE TABLE routers(id INTEGER PRIMARY KEY, address TEXT NOT NULL DEFAULT '', port TEXT NOT NULL DEFAULT '',"
        " user TEXT NOT NULL DEFAULT '', pass TEXT NOT NULL DEFAULT '', protocol TEXT NOT NULL DEFAULT '',"
        " default_address TEXT NOT NULL DEFAULT '', default_port TEXT NOT NULL DEFAULT '',"
        " default_user TEXT NOT NULL DEFAULT '', default_pass TEXT NOT NULL DEFAULT '',"
        " default_protocol TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE sims(router INTEGER NOT NULL, position INTEGER NOT NULL, e0 TEXT, e1 TEXT, e2 TEXT, e3 TEXT,"
        " e4 TEXT, e5 TEXT, PRIMARY KEY(router, position));"
        "INSERT INTO routers(id, address, port, protocol) VALUES(21, '127.42.0.21', '2022', 'sim');"
        "INSERT INTO sims(router, position, e0) VALUES(21, 1, '8944');");
    ASSERT_EQ(user_version(db), 0);
    const Outcome listed = lab({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("router 21: address 127.42.0.21, port 2022"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("sim 21 1: \"8944\""), std::string::npos) << listed.out;
    EXPECT_EQ(user_version(db), lab::schema_version());
    EXPECT_EQ(request(21, remote_status_port, nullptr).text, "2022");
    // The tables the old store lacked are there now.
    EXPECT_EQ(lab({"product", "21", "XR-500"}).status, 0);
    EXPECT_EQ(tool("zv_checkproduct", {"21"}).out, "XR-500");
}

// 100 changes at once through the service, while zvlab writes the same
// store directly and every processor is busy: each change is made, and
// each one is kept.
TEST_F(StoreFaults, ParallelWritersOnALoadedMachineLoseNothing) {
    constexpr int kRouters = 20;
    for (int r = 0; r < kRouters; ++r) ASSERT_EQ(lab({"add", std::to_string(31 + r)}).status, 0);
    std::vector<pid_t> load;
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
        load.push_back(start({"/bin/sh", "-c", "while :; do :; done"}));
    }
    const std::pair<const char*, const char*> options[] = {
        {"-p", "20"}, {"-i", "127.42.1."}, {"-u", "user"}, {"-s", "pass"}, {"-t", ""}};
    // Each value its own, but for a protocol the lab can reach, which the
    // reconnect that ends each change needs.
    const auto value = [](const std::pair<const char*, const char*>& option, const std::string& id) {
        return *option.second ? option.second + id : std::string("ssh");
    };
    struct Writer {
        pid_t pid;
        std::string what;
    };
    std::vector<Writer> writers;
    for (int r = 0; r < kRouters; ++r) {
        const std::string id = std::to_string(31 + r);
        for (const auto& option : options)
            writers.push_back({start({bin("zv_remotechange"), option.first, value(option, id), id}),
                               std::string("zv_remotechange ") + option.first + " " + id});
        writers.push_back({start({bin("zvlab"), "sim", id, "1", "sim-" + id}), "zvlab sim " + id});
    }
    for (const Writer& writer : writers) EXPECT_EQ(wait_for(writer.pid), 0) << writer.what;
    for (pid_t pid : load) kill(pid, SIGKILL), wait_for(pid);
    for (int r = 0; r < kRouters; ++r) {
        const std::string id = std::to_string(31 + r);
        for (const auto& option : options)
            EXPECT_EQ(tool("zv_remoteinfo", {option.first, id}).out, value(option, id)) << option.first << " " << id;
        EXPECT_EQ(tool("zv_sim", {id}).out, "sim-" + id);
    }
}

// The service's store connections for changes all held by changes that
// wait for the records' lock, as on a disk that does not answer: a request
// to a router is answered meanwhile, and a further change fails once the
// store's deadline passes with none of them back. While the lock
// lets a change through now and then, every request queued for a
// connection is served, however long the queue takes to drain.
TEST_F(StoreFaults, RequestsQueuedForTheStoreWaitWhileItAnswers) {
    constexpr int kConnections = 8, kQueued = 16;
    for (int r = 0; r < kConnections + kQueued; ++r) ASSERT_EQ(lab({"add", std::to_string(31 + r)}).status, 0);
    ASSERT_EQ(lab({"config", "store_connect_timeout", "3"}).status, 0);
    ASSERT_EQ(request(31, remote_process, "true").result, 0);
    const lab::Fd lock(open((dir.path() + "/" ZV_SNAPSHOT_LOCK).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
    std::map<pid_t, std::string> writers;
    const auto change = [&](int r) {
        const std::string id = std::to_string(31 + r);
        writers[start({bin("zv_remotechange"), "-u", "user" + id, id})] = id;
    };
    for (int r = 0; r < kConnections; ++r) change(r);

    // The kernel's view of the lock: who holds it, and how many wait. Read
    // a page at a time while other locks come and go, /proc/locks may show
    // a lock twice or not at all, but always with its waiters below it.
    struct stat file {};
    ASSERT_EQ(fstat(lock.get(), &file), 0);
    const std::string inode = ":" + std::to_string(file.st_ino);
    struct Held {
        std::string by;  // the holder's pid, or empty if not seen
        int waiting = 0;
    };
    const auto held = [&] {
        Held seen;
        std::istringstream table(read_file("/proc/locks"));
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string number, arrow, kind, mode, access, pid, device;
            fields >> number >> arrow;
            if (arrow == "->") {
                if (!seen.by.empty()) ++seen.waiting;
                continue;
            }
            if (!seen.by.empty()) break;  // the end of its waiters
            fields >> mode >> access >> pid >> device;
            if (arrow == "FLOCK" && device.ends_with(inode)) seen.by = pid;
        }
        return seen;
    };
    const std::string self = std::to_string(getpid());
    const auto taken = [&] {
        const std::string by = held().by;
        return !by.empty() && by != self;
    };
    Held now = held();
    for (int tries = 0; (now.by != self || now.waiting < kConnections) && tries < 3000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = held();
    }
    if (now.by != self || now.waiting != kConnections) {
        std::string ended;
        int status = 0;
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;)
            ended += " " + writers[pid] + " (wait status " + std::to_string(status) + ")";
        FAIL() << "the records' lock held by " << now.by << " with " << now.waiting << " waiting; ended before it:"
               << ended << "\n"
               << read_file(dir.path() + "/" ZV_SERVICE_LOG);
    }

    // A request to a router looks its entry up on a connection that no change holds.
    const Answer answered = request(31, remote_process, "echo answered");
    EXPECT_EQ(answered.result, 0);
    EXPECT_EQ(answered.text, "answered");
    const Answer stuck = request(31, remote_change_port, "2222");
    EXPECT_EQ(stuck.result, -1);
    EXPECT_EQ(stuck.text, "cannot use the lab store " + dir.path() + "/lab.db: all 8 of its connections stayed busy for 3 s");

    for (int r = kConnections; r < kConnections + kQueued; ++r) change(r);
    std::map<std::string, int> ended;
    while (ended.size() < writers.size()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Open until a change has taken the lock, for on a loaded machine
        // a waiter may need a while to run; then taken back the moment that
        // change lets go, before the other waiters wake: about one change
        // a second, so the queue takes longer than the deadline to drain.
        ASSERT_EQ(flock(lock.get(), LOCK_UN), 0);
        for (int tries = 0; !taken() && tries < 500; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) ASSERT_EQ(errno, EWOULDBLOCK);
        int status = 0;
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;)
            if (writers.contains(pid)) ended[writers[pid]] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ASSERT_EQ(flock(lock.get(), LOCK_UN), 0);
    for (const auto& [id, status] : ended) {
        EXPECT_EQ(status, 0) << "zv_remotechange -u user" << id << " " << id;
        EXPECT_EQ(tool("zv_remoteinfo", {"-u", id}).out, "user" + id);
    }
}

using ZvlabFaults = LabTest;

// zvlab commands run at once on one router's files: every change is kept.
TEST_F(ZvlabFaults, ParallelChangesOfOneFileAreAllKept) {
    ASSERT_EQ(lab({"add", "22"}).status, 0);
    struct Row {
        const char* name;
        std::function<std::vector<std::string>(const std::string& k)> args;
        std::string file;
        std::function<std::string(const std::string& k)> line;
    };
    const Row rows[] = {
        {.name = "status",
         .args = [](const std::string& k) { return std::vector<std::string>{"status", "22", "race", "n" + k, "v" + k}; },
         .file = "var/status/race",
         .line = [](const std::string& k) { return "n" + k + ": v" + k; }},
        {.name = "log",
         .args = [](const std::string& k) { return std::vector<std::string>{"log", "22", "slog", "line " + k}; },
         .file = "var/log/messages",
         .line = [](const std::string& k) { return "line " + k; }},
        {.name = "settings",
         .args = [](const std::string& k) { return std::vector<std::string>{"settings", "22", "lan", "K" + k + "=1"}; },
         .file = "etc/settings.lan",
         .line = [](const std::string& k) { return "K" + k + "=1"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<pid_t> runs;
        for (int k = 0; k < 30; ++k) {
            std::vector<std::string> args = {bin("zvlab")};
            for (const std::string& arg : row.args(std::to_string(k))) args.push_back(arg);
            runs.push_back(start(args));
        }
        for (pid_t pid : runs) EXPECT_EQ(wait_for(pid), 0);
        const std::string text = read_file(dir.path() + "/routers/22/" + row.file);
        for (int k = 0; k < 30; ++k)
            EXPECT_NE(text.find(row.line(std::to_string(k)) + "\n"), std::string::npos) << k << "\n" << text;
    }
}

// One id range for every command, and records only for routers the lab has.
TEST_F(ZvlabFaults, RecordsOnlyForRoutersThatExist) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string absent = "zvlab: no router 9 in the lab (add it with: zvlab add 9)\n";
    const Row rows[] = {
        {.args = {"sim", "9", "1", "a"}, .status = 2, .err = absent},
        {.args = {"interface", "9", "1", "eth0"}, .status = 2, .err = absent},
        {.args = {"product", "9", "XR-500"}, .status = 2, .err = absent},
        {.args = {"status", "9", "ppp", "Signal", "-71dBm"}, .status = 2, .err = absent},
        {.args = {"settings", "9", "lan", "A=1"}, .status = 2, .err = absent},
        {.args = {"log", "9", "slog", "x"}, .status = 2, .err = absent},
        {.args = {"mobile", "9", "1.2.3.4"}, .status = 2, .err = absent},
        {.args = {"web", "start", "9"}, .status = 2, .err = absent},
        {.args = {"start", "9"}, .status = 2, .err = absent},
        {.args = {"sim", "65536", "1", "a"}, .status = 1, .err = "zvlab: router ids run from 1 to 65535: 65536\n"},
        {.args = {"product", "2147483647", "XR"},
         .status = 1,
         .err = "zvlab: router ids run from 1 to 65535: 2147483647\n"},
        {.args = {"interface", "0", "1"}, .status = 1, .err = "zvlab: router ids run from 1 to 65535: 0\n"},
        {.args = {"status", "65536", "ppp", "IP", "x"},
         .status = 1,
         .err = "zvlab: router ids run from 1 to 65535: 65536\n"},
    };
    for (const Row& row : rows) {
        std::string line = "zvlab";
        for (const std::string& arg : row.args) line += " " + arg;
        SCOPED_TRACE(line);
        const Outcome got = lab(row.args);
        EXPECT_EQ(got.status, row.status);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err.substr(0, row.err.size()), row.err);
    }
    const Outcome listed = lab({"list"});
    EXPECT_EQ(listed.status, 0);
    for (const char* phantom : {"router 9", "sim 9", "interface 9", "product 9", "65536", "2147483647"})
        EXPECT_EQ(listed.out.find(phantom), std::string::npos) << phantom << "\n" << listed.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/9"));
}

// A router's files in the way of a change: a message and status 2, never
// an abort.
TEST_F(ZvlabFaults, FilesInTheWayAreAnErrorNotAnAbort) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    const std::string root = dir.path() + "/routers/7";
    std::filesystem::remove_all(root + "/var/status");
    std::filesystem::remove_all(root + "/var/log");
    dir.write("routers/7/var/status", "not a directory");
    dir.write("routers/7/var/log", "not a directory");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Case& c : {Case{{"status", "7", "ppp", "Signal", "-71dBm"}, "router 7's /var/status is not a directory"},
                          Case{{"log", "7", "slog", "x"}, "router 7's /var/log is not a directory"}}) {
        SCOPED_TRACE("zvlab " + c.args.front());
        const Outcome got = lab(c.args);
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.err, "zvlab: " + c.err + ": refused\n");
    }
}

// A router's file far beyond any the lab writes, sparse, as a router may
// make one in no time: refused with its size, neither read into memory
// nor written out dense.
TEST_F(ZvlabFaults, HugeFilesOfTheRouterAreNotRead) {
    ASSERT_EQ(lab({"add", "7"}).status, 0);
    constexpr off_t kHuge = off_t{900} << 20;
    struct Case {
        std::vector<std::string> args;
        std::string file;  // as the router sees it
    };
    for (const Case& c : {Case{{"settings", "7", "lan", "A=1"}, "/etc/settings.lan"},
                          Case{{"status", "7", "ppp", "Signal", "-71dBm"}, "/var/status/ppp"},
                          Case{{"log", "7", "slog", "x"}, "/var/log/messages"}}) {
        SCOPED_TRACE("zvlab " + c.args.front());
        const std::string path = dir.path() + "/routers/7" + c.file;
        dir.write("routers/7" + c.file, "");
        ASSERT_EQ(truncate(path.c_str(), kHuge), 0);
        const Outcome got = lab(c.args);
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.err, "zvlab: router 7's " + c.file + " holds 943718400 bytes, more than 8 MiB: not read\n");
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, kHuge);
        EXPECT_LT(info.st_blocks, 1024) << "the file was written out dense";
        std::filesystem::remove(path);
    }
}

// What an add that was killed midway leaves is set up whole by the next.
TEST_F(ZvlabFaults, AddAfterAKilledAddMakesTheRouterWhole) {
    std::filesystem::create_directories(dir.path() + "/routers/6/web");
    dir.write("routers/6/web/user", "");
    std::filesystem::create_directories(dir.path() + "/routers/.new-6/web");
    const Outcome added = lab({"add", "6", "--password-stdin"}, "pw6\n");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(read_file(dir.path() + "/routers/6/web/user"), "admin");
    EXPECT_EQ(read_file(dir.path() + "/routers/6/web/pass"), "pw6");
    EXPECT_EQ(read_file(dir.path() + "/routers/6/etc/hostname"), "router6\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/.new-6"));
}

// A lab service that is gone before it answers: it holds the service's
// lock, as a service that runs does, and ends each connection once the
// request is in, as one killed meanwhile does; or, not listening, it is
// one whose socket went with it.
class GoneService {
public:
    GoneService(const std::string& lab, bool listens) : socket_path_(lab + "/" ZV_SERVICE_SOCKET) {
        mkdir((lab + "/" ZV_SERVICE_DIR).c_str(), 0700);
        lock_ = lab::Fd(open((lab + "/" ZV_SERVICE_LOCK).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_EQ(flock(lock_.get(), LOCK_EX), 0);
        if (!listens) return;
        sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
        socket_path_.copy(address.sun_path, sizeof address.sun_path - 1);
        listener_ = lab::Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_.get(), 16), 0);
        serving_ = std::thread([this] {
            while (!done_) {
                pollfd ready{.fd = listener_.get(), .events = POLLIN, .revents = 0};
                if (poll(&ready, 1, 100) != 1) continue;
                const lab::Fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                zv_wire_request request{};
                if (client && recv(client.get(), &request, sizeof request, MSG_WAITALL) == sizeof request) ++requests_;
            }
        });
    }
    ~GoneService() {
        done_ = true;
        if (serving_.joinable()) serving_.join();
        unlink(socket_path_.c_str());
    }
    int requests() const { return requests_; }

private:
    std::string socket_path_;
    lab::Fd lock_, listener_;
    std::thread serving_;
    std::atomic<bool> done_ = false;
    std::atomic<int> requests_ = 0;
};

// A change that was stored is said to be stored, status 0, when the lab
// service it is told to is gone: its routers take it from the store when
// a service starts again. Commands that tell no service say nothing.
TEST_F(ZvlabFaults, ChangesStoredWhileTheServiceIsGoneAreSaidToBeStored) {
    using Lines = std::vector<std::vector<std::string>>;
    struct Row {
        const char* name;
        Lines before = {};  // with no service running
        std::vector<std::string> args;
        std::vector<std::string> shows = {};  // a command that shows the change
        std::string shown = "";
        bool tells = true;  // the service, once the change is stored
    };
    const std::string link = "7:eth1 8:eth1 up, delay 5 ms, jitter 0 ms, loss 0 %, rate unlimited\n";
    const std::string document = dir.path() + "/topology.json";
    const Row rows[] = {
        {.name = "link add", .args = {"link", "add", "7", "8", "--delay", "5"}, .shows = {"link", "list"},
         .shown = link},
        {.name = "link set",
         .before = {{"link", "add", "7", "8"}},
         .args = {"link", "set", "7", "8", "--delay", "5"},
         .shows = {"link", "list"},
         .shown = link},
        {.name = "link down",
         .before = {{"link", "add", "7", "8", "--delay", "5"}},
         .args = {"link", "down", "7", "8"},
         .shows = {"link", "list"},
         .shown = "7:eth1 8:eth1 down, delay 5 ms, jitter 0 ms, loss 0 %, rate unlimited\n"},
        {.name = "link up",
         .before = {{"link", "add", "7", "8", "--delay", "5"}, {"link", "down", "7", "8"}},
         .args = {"link", "up", "7", "8"},
         .shows = {"link", "list"},
         .shown = link},
        {.name = "link remove",
         .before = {{"link", "add", "7", "8"}},
         .args = {"link", "remove", "7", "8"},
         .shows = {"link", "list"},
         .shown = ""},
        {.name = "interface",
         .args = {"interface", "7", "3", "eth3"},
         .shows = {"list"},
         .shown = "interface 7 3: \"eth3\" \\N \\N \\N\n"},
        {.name = "add", .args = {"add", "9"}, .shows = {"list", "--ids"}, .shown = "7\n8\n9\n"},
        {.name = "topology apply",
         .before = {{"link", "add", "7", "8", "--delay", "5"}, {"topology", "export"}, {"link", "remove", "7", "8"}},
         .args = {"topology", "apply", document},
         .shows = {"link", "list"},
         .shown = link},
        {.name = "mobile", .args = {"mobile", "7", "10.64.0.7"}},  // its file, below
        {.name = "sim", .args = {"sim", "7", "1", "8944"}, .shows = {"list"}, .shown = "sim 7 1: \"8944\"",
         .tells = false},
        {.name = "product", .args = {"product", "7", "XR-500"}, .shows = {"list"}, .shown = "product 7: \"XR-500\"",
         .tells = false},
        {.name = "config", .args = {"config", "request_timeout", "77"}, .shows = {"config", "request_timeout"},
         .shown = "request_timeout = 77", .tells = false},
    };
    for (const bool listens : {true, false})
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (listens ? ", the service ends during it" : ", its socket gone"));
            const TempDir lab_dir;
            const auto zvlab = [&](const std::vector<std::string>& args) {
                return run(bin("zvlab"), args, {"ZV_LAB_DIR=" + lab_dir.path()});
            };
            ASSERT_EQ(zvlab({"create"}).status, 0);
            for (const Lines::value_type& args : Lines{{"add", "7"}, {"add", "8"}}) ASSERT_EQ(zvlab(args).status, 0);
            for (const Lines::value_type& args : row.before) {
                const Outcome got = zvlab(args);
                ASSERT_EQ(got.status, 0) << got.err;
                if (args[0] == "topology") std::ofstream(document) << got.out;
            }
            Outcome got;
            {
                const GoneService gone(lab_dir.path(), listens);
                got = zvlab(row.args);
                if (listens) {
                    EXPECT_EQ(gone.requests() > 0, row.tells);
                }
            }
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.err, !row.tells ? ""
                               : "zvlab: the change is stored; " +
                                     (listens ? "the lab service of " + lab_dir.path() + " ended during the request"
                                              : "no lab service runs for " + lab_dir.path()) +
                                     ", and the routers take it when the lab service is back\n");
            if (row.shows.empty()) {
                EXPECT_EQ(read_file(lab_dir.path() + "/routers/7/mobile"), "10.64.0.7/32\n");
                continue;
            }
            const Outcome shown = zvlab(row.shows);
            EXPECT_EQ(shown.status, 0) << shown.err;
            EXPECT_NE(shown.out.find(row.shown), std::string::npos) << shown.out;
            if (row.shown.empty()) {
                EXPECT_EQ(shown.out, "");
            }
            EXPECT_EQ(zvlab({"service", "stop"}).status, 0);
        }
}

// A store write that a full disk refuses is status 2 with the reason of the
// file that could not be written, never a usage message, and nothing is
// changed. The disk is full for real: a small tmpfs filled up, in a mount
// namespace of the test's own (root alone may mount it), or a file size
// limit of 0, which any user may set and which gives EFBIG.
TEST_F(ZvlabFaults, FullDiskRefusesAStoreWriteWithTheStoresReason) {
    const std::string script = R"(
        bin=$1 lab=$2 way=$3
        export ZV_LAB_DIR=$lab
        if [ "$way" = tmpfs ]; then mount -t tmpfs -o size=1m tmpfs "$lab" || exit 99; fi
        "$bin/zvlab" create >/dev/null && "$bin/zvlab" add 7 >/dev/null && "$bin/zvlab" add 8 >/dev/null || exit 98
        if [ "$way" = tmpfs ]; then dd if=/dev/zero of="$lab/filler" bs=4k 2>/dev/null; fi
        full() {
            if [ "$way" = tmpfs ]; then "$bin/zvlab" "$@"; else (trap '' XFSZ; exec prlimit --fsize=0 "$bin/zvlab" "$@"); fi
            echo "$1 $?"
        }
        full config request_timeout 77 2>&1
        full link add 7 8 2>&1
        full sim 7 1 8944 2>&1
        full product 7 XR-500 2>&1
        rm -f "$lab/filler"
        "$bin/zvlab" config request_timeout; "$bin/zvlab" link list; "$bin/zvlab" list | grep -v '^router'
        "$bin/zvlab" config request_timeout 77 && "$bin/zvlab" link add 7 8 && echo written
        if [ "$way" = tmpfs ]; then "$bin/zvlab" service stop; umount "$lab"; fi
    )";
    struct Way {
        const char* name;
        std::string no_space;  // what the system says of a write
        std::string store_full;  // what the store says of it
    };
    const Way ways[] = {{.name = "tmpfs", .no_space = "No space left on device", .store_full = "database or disk is full"},
                        {.name = "fsize", .no_space = "File too large", .store_full = "disk I/O error"}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const bool tmpfs = way.name == std::string("tmpfs");
        if (tmpfs && geteuid() != 0) continue;  // mounting a tmpfs needs root
        const TempDir lab_dir;
        std::vector<std::string> args = {"-c", script, "sh", std::string(ZV_BIN_DIR), lab_dir.path(), way.name};
        if (tmpfs) args.insert(args.begin(), {"-m", "--propagation", "private", "sh"});
        const Outcome got = run(tmpfs ? "/usr/bin/unshare" : "/bin/sh", args);
        const std::string refused = "zvlab: cannot use the lab store " + lab_dir.path() + "/lab.db: " + way.store_full;
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, "zvlab: cannot write " + lab_dir.path() + "/lab.conf: " + way.no_space +
                               "\nconfig 2\n" + refused + "\nlink 2\n" + refused + "\nsim 2\n" + refused +
                               "\nproduct 2\n"
                               "request_timeout = 600   # seconds a request may run before it is ended; 0: no limit\n"
                               "written\n");
    }
}

// A full disk, made for real with a small tmpfs in a mount namespace of the
// test's own: what fails leaves nothing half-made and the old files whole.
TEST_F(ZvlabFaults, FullDiskLeavesNothingHalfMade) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for a full disk needs root";
    const std::string small = dir.path() + "/small";
    std::filesystem::create_directory(small);
    const std::string script = R"(
        bin=$1 lab=$2
        export ZV_LAB_DIR=$lab
        mount -t tmpfs -o size=1m tmpfs "$lab" || exit 99
        "$bin/zvlab" create >/dev/null && "$bin/zvlab" add 5 >/dev/null || exit 98
        "$bin/zvlab" status 5 ppp Signal -71dBm || exit 97
        dd if=/dev/zero of="$lab/filler" bs=4k 2>/dev/null
        "$bin/zvlab" add 6 >/dev/null 2>"$lab/../add.err"; echo "add $?"
        "$bin/zvlab" status 5 ppp Signal -60dBm >/dev/null 2>"$lab/../status.err"; echo "status $?"
        ls -A "$lab/routers" | tr '\n' ' '; echo
        cat "$lab/routers/5/var/status/ppp"
        rm "$lab/filler"
        "$bin/zvlab" list | grep '^router' | cut -d, -f1
        umount "$lab"
    )";
    const Outcome got = run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script, "sh",
                                                 std::string(ZV_BIN_DIR), small});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out,
              "add 2\nstatus 2\n5 \nSignal: -71dBm\nrouter 5: address 127.42.0.5\n");
    EXPECT_NE(read_file(dir.path() + "/add.err").find("No space left on device"), std::string::npos)
        << read_file(dir.path() + "/add.err");
    EXPECT_NE(read_file(dir.path() + "/status.err").find("No space left on device"), std::string::npos)
        << read_file(dir.path() + "/status.err");
}

}  // namespace
}  // namespace zvtest
