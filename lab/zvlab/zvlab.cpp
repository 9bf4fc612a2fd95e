// zvlab: set up and look after the simulated lab that the stand-in
// libraries serve: its store of access settings and inventory, and the
// simulated routers' own directories.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.h"
#include "config.hpp"
#include "cspipe.h"
#include "files.hpp"
#include "request_log.hpp"
#include "store.hpp"
#include "terminal.hpp"

// The programs started below get zvlab's own environment through this. It stands outside the
// unnamed namespace, since a declaration inside would name another variable.
extern char** environ;

namespace {

// The text is a raw string, so a \N or a quote in it prints as written. What it says of commands,
// defaults and exit statuses is kept by hand in step with run and the functions run calls.
constexpr char kHelp[] = R"(usage: zvlab <command> [<argument>...]

Sets up the simulated lab that the zv_ tools reach through the stand-in
libraries. The lab lives in one directory, $ZV_LAB_DIR, by default
/var/zarvel/lab; it holds the store lab.db (access settings and inventory,
readable by its owner only), its settings lab.conf, the request log
requests.log, and routers/<id>/, each simulated router's own /etc and /var.
The lab service, zvlabd, serves the libraries and runs the routers; the
first request starts it.

Commands:
  create [--store postgresql://<host>[:<port>]/<database>[?<parameters>]]
      Create the lab directory and its store. Safe to repeat. With --store,
      the store is that database on a PostgreSQL server, which the labs of
      several control hosts share (lab.conf keeps it as its store line);
      the password comes from ~/.pgpass or a service file, never from the
      location. Each router is simulated by the lab that added it, and
      requests for it on another host say which host that is.
  add <id> [--address <ip>] [--port <port>] [--user <user>]
           [--password-stdin] [--protocol <protocol>]
      Add a simulated router, or set one up anew: its root directory and its
      access settings, which also become the defaults it is reset to. The
      address defaults to 127.42.<id / 256>.<id % 256>, the port to 22, the
      user to admin, the protocol to sim. The password is read from the first
      line of standard input with --password-stdin, else made up at random;
      zv_remoteinfo -s shows it. Ids run from 1 to 65535 for every command,
      and every command but add takes only a router the lab has.
  add <id> --real --address <host> --port <port> --user <user>
           --password-stdin [--protocol <protocol>]
      Add a real router, reached over SSH at a name or an address: no
      simulated root. The protocol (ssh unless given) is what the tools
      read: it picks http or https for uploads. Its first connection
      records its host key in the lab's known_hosts; a key that changes
      later fails every request until it is accepted.
  accept-key <id>
      Accept the host key a real router shows now, as after a reflash.
  disconnect <id>
      Close a real router's session; its next request connects afresh.
  shell <id>
      An interactive shell in a simulated router, on this terminal, as
      isolated as every request; zvlab ends with the shell's status.
  remove <id>
      Stop a router and remove it: its settings, its inventory records and
      its root.
  start|stop <id>
      Start or stop a simulated router. Stopping ends every process of it;
      a stopped router refuses requests until it is started. A router that
      was never stopped starts with its first request.
  reboot <id> [--down <seconds>]
      Stop the router; for the down time (default: the setting
      reboot_down_time) its requests get "router <id> is rebooting"; then
      it is back with an empty /tmp and its /etc and /var as they were.
  service start|stop|status
      Start the lab service, stop it (and every router with it), or say
      whether it runs (status 3 when it does not).
  config [<name> [<value>]]
      Show the lab's settings, or one, or set one.
  requests [--follow]
      Show the request log: the time, the router, the request, its command
      or value (never a password), its result and how long it took.
  sim <id> <position> [<entry>...]
      Store the router's SIM record at a position: up to 6 entries, the ones
      left out are null, and an entry written \N is null.
  interface <id> <type> [<entry>...]
      Store the router's interface record of a type: up to 4 entries, as for sim.
  product <id> <product>
      Store the router's product.
  status <id> <category> <name> <value>
      Set one entry of a status category of the router, which its status
      command then shows as "<name>: <value>".
  settings <id> [--profile <profile>] <function> <line>...
      Append lines (KEY=value) to the router's settings file of a function:
      /etc/settings.<function>, or /etc/<profile>/settings.<function>.
  mobile <id> <address>
      Give the router's mobile connection an address: the IP line of its
      status ppp, "Unassigned" since the router was added.
  web start|stop <id>
      Start or stop the router's web interface: HTTP on its address, port
      80, and for a router whose protocol is ssh also HTTPS on port 443 with
      a certificate of the lab's own authority, $ZV_LAB_DIR/ca/ca.crt
      (curl trusts it with CURL_CA_BUNDLE=$ZV_LAB_DIR/ca/ca.crt). Uploads to
      /restore_exec.cgi and /update_exec.cgi need the user and password the
      router was added with (whatever zv_remotechange makes the lab believe
      since) and land in its /var/data/restore_exec.upload and
      update_exec.upload. Ports below 1024 need root (or the capability).
      The settings web_upload_limit, web_header_time and web_body_time bound
      an upload's size (a larger one gets 413) and the time a client has.
  log <id> slog|rlog|dmesg <line>...
      Append lines to the log that the router's slog, rlog or dmesg shows.
  export [--passwords]
      Print the store as one JSON document: every router, its settings,
      defaults and host, and every record; passwords only with --passwords.
  import
      Store the routers and records of such a document, read from standard
      input; a router without a password in it keeps the one it has.
  list [--ids | --json]
      Show every router (passwords are not shown), its state in the lab
      service if that runs, and every record. With --ids, only the routers'
      ids, one a line; with --json, all of it as one JSON document, for
      scripts (zvlab(1) describes its fields).
  --version
      Show the version.
  --help
      Show this text.

Every change to a router's files is whole (a reader finds the old file or
the new one) and made under the lab's lock, so zvlab commands run at once
lose nothing; an add that fails leaves nothing behind.

Exit status: 0 done, 1 wrong command line, 2 the lab could not do it (a
store that cannot be read among it: the message names the file and why).
)";

// Returns the exit status for a wrong command line, so a caller can complain and leave in one
// statement: return usage(...).
int usage(std::string_view complaint) {
    std::cerr << "zvlab: " << complaint << "\nTry 'zvlab --help'.\n";
    return 1;
}

// The counterpart of usage for what the lab could not do: it prints the reason and returns 2.
// Functions that return bool use it too, after a comma, and then drop the number.
int fail(std::string_view complaint) {
    std::cerr << "zvlab: " << complaint << "\n";
    return 2;
}

// A whole decimal number from low to high, or 0.
int whole_number(const char* text, long low, long high) {
    // strtol reports overflow through errno alone, so errno is cleared first. An end that has not
    // moved means no digits, and a character left at the end means trailing text: "12x" gives 0.
    // Since 0 is also the failure value, a caller whose range includes 0 must look at the text
    // itself, as lifecycle does for --down.
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high) return 0;
    return static_cast<int>(value);
}

std::string random_password() {
    unsigned char bytes[8] = {};
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) std::memset(bytes, 0, sizeof bytes);
        close(fd);
    }
    std::string password;
    char hex[3];
    for (unsigned char byte : bytes) {
        // The padding keeps a leading zero, so each byte gives exactly two digits: 10 becomes
        // "0a". Eight bytes make a password of 16 characters, and the third element of hex holds
        // the terminator.
        std::snprintf(hex, sizeof hex, "%02x", byte);
        password += hex;
    }
    return password;
}

// A router's root: its own /etc, /var and /tmp, seeded with what a fresh
// router holds, and the credentials of its web interface beside them.
// Its files are the lab owner's alone (umask 077), and in a lab of root
// they belong to the router's own id, which root inside it is. Each file is
// written whole and read back: a web interface must never find its
// credentials empty or cut.
bool fill_router_root(int router, const std::string& root, const lab::Settings& settings, bool fresh,
                      std::string& error) {
    // mkdir makes one level at a time, so the order matters: the root itself (the empty string)
    // first, then /var before /var/data. A directory that exists is accepted, because add also
    // runs this on a router that is set up anew.
    for (const char* dir : {"", "/etc", "/var", "/var/data", "/var/log", "/var/status", "/web"}) {
        const std::string path = root + dir;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return error = "cannot create " + path + ": " + std::strerror(errno), false;
    }
    struct File {
        const char* path;
        std::string text;
        bool routers;  // the router's own, or the lab's
    };
    // The web credentials are written on each call, as an add may change them. The files below are
    // seeds for a new root, so a router that is set up anew keeps its own hostname, hosts and
    // status.
    std::vector<File> files = {{"/web/user", settings.user, false}, {"/web/pass", settings.pass, false}};
    if (fresh) {
        files.push_back({"/etc/hostname", "router" + std::to_string(router) + "\n", true});
        files.push_back({"/etc/hosts", "127.0.0.1\tlocalhost\n", true});
        // The "IP:" line is the one that the mobile command rewrites through status, which finds
        // it by the text before the colon.
        files.push_back({"/var/status/ppp", "State: up\nIP: Unassigned\n", true});
    }
    for (const File& file : files) {
        std::string back;
        // The last argument is the router's id for a file that belongs to the router, and 0 for
        // the lab's own web credentials.
        if (!lab::replace_file(root + file.path, file.text, error, file.routers ? router : 0) ||
            !lab::read_whole_file(root + file.path, back, error))
            return false;
        if (back != file.text) return error = "cannot write " + root + file.path + ": it reads back otherwise", false;
    }
    // The directories change hands only after the files in them are written. The root itself and
    // /web are not in this list.
    for (const char* path : {"/etc", "/var", "/var/data", "/var/log", "/var/status"})
        lab::give_to_router(router, root + path);
    return true;
}

// The lab's lock, held while zvlab changes the lab: the store's routers
// and their roots, and every file of a router. Released when zvlab ends.
bool lock_lab(std::string& error) {
    // A command may come here more than once, through known_router and again through
    // open_store_locked. An flock belongs to the open file, not to the process, so opening the
    // file a second time and locking it would wait forever for the first descriptor. This flag
    // makes later calls return at once.
    static bool held = false;
    if (held) return true;
    const std::string path = lab::lab_dir() + "/zvlab.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // O_CREAT makes the lock file when it is absent, so ENOENT here means that the lab
        // directory itself is not there.
        if (errno == ENOENT) return error = "no lab at " + lab::lab_dir() + " (create it with: zvlab create)", false;
        return error = "cannot open " + path + ": " + std::strerror(errno), false;
    }
    // Without LOCK_NB this waits until another zvlab that holds the lock has ended. A wait broken
    // off by a signal is taken up again.
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return error = "cannot lock " + path + ": " + std::strerror(errno), false;
    held = true;
    return true;  // the descriptor stays open for as long as zvlab runs
}

// The reason for a failure is printed here, so callers that get a null pointer return 2 without a
// message of their own.
std::unique_ptr<lab::Store> open_store() {
    std::string error;
    auto store = lab::Store::open(error);
    if (!store) std::cerr << "zvlab: " << error << "\n";
    return store;
}

// The store, opened under the lab's lock: for a command that changes the lab.
std::unique_ptr<lab::Store> open_store_locked() {
    // The lock comes before the store is opened, so that what a command reads from the store and
    // then acts on is not changed by another zvlab in between. A failure of either step is
    // printed, and the caller gets a null pointer.
    std::string error;
    if (!lock_lab(error)) return std::cerr << "zvlab: " << error << "\n", nullptr;
    return open_store();
}

// Without arguments the location stays empty and is passed on so. The line printed at the end
// names the store only when store_location gives one. This command does not call lock_lab, whose
// file lies in the directory that is being made.
int create(const std::vector<std::string>& args) {
    std::string location;
    if (args.size() == 2 && args[0] == "--store")
        location = args[1];
    else if (!args.empty())
        return usage("create [--store postgresql://<host>[:<port>]/<database>]");
    std::string error;
    if (!lab::Store::create(location, error)) return fail(error);
    std::cout << "lab ready at " << lab::lab_dir();
    const std::string store = lab::store_location();
    if (!store.empty()) std::cout << ", its store at " << lab::shown_location(store);
    std::cout << "\n";
    return 0;
}

// All checks of the command line come first and change nothing. Then the lab is locked, and the
// two kinds of router part ways: a real one is only entered in the store, while a simulated one
// gets its root filled before its entry is made, with clean-up on each failure after that.
int add(const std::vector<std::string>& args) {
    if (args.empty()) return usage("add needs a router id");
    const int router = whole_number(args[0].c_str(), 1, 65535);
    if (!router) return usage("router ids run from 1 to 65535: " + args[0]);
    // The default address spreads the id over its last two bytes: router 300 gets 300 / 256 = 1
    // and 300 % 256 = 44, so 127.42.1.44. The highest id, 65535, gives 127.42.255.255.
    lab::Settings settings{"127.42." + std::to_string(router / 256) + "." + std::to_string(router % 256), "22", "admin",
                           "", "sim"};
    bool password_from_stdin = false, real = false, protocol_given = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // These two options take no value, so they are dealt with before the code below, which
        // steps on to the next argument for one.
        if (option == "--password-stdin" || option == "--real") {
            (option == "--real" ? real : password_from_stdin) = true;
            continue;
        }
        protocol_given |= option == "--protocol";
        lab::Setting setting;
        if (option == "--address")
            setting = lab::Setting::address;
        else if (option == "--port")
            setting = lab::Setting::port;
        else if (option == "--user")
            setting = lab::Setting::user;
        else if (option == "--protocol")
            setting = lab::Setting::protocol;
        else
            return usage("unknown option for add: " + option);
        // The index moves from the option to its value here, and the loop's own step then passes
        // the value. An option that stands last has none and is refused.
        if (++i == args.size()) return usage(option + " needs a value");
        settings[setting] = args[i];
    }
    if (real) {
        // A router of its own, over SSH: the lab makes up nothing of it.
        if (!password_from_stdin) return usage("a real router's password comes with --password-stdin");
        // The address in settings was filled with the simulated default above, so it cannot show
        // whether one was given. The arguments themselves are searched instead.
        if (std::find(args.begin(), args.end(), "--address") == args.end())
            return usage("a real router needs --address");
        // Only the default gives way: a protocol named on the command line stays, which is why the
        // loop keeps protocol_given apart from the value.
        if (!protocol_given) settings.protocol = "ssh";
    }
    if (password_from_stdin) {
        // One line is taken, without its line end. Input that ends before it gives anything is
        // refused before the lab is touched.
        if (!std::getline(std::cin, settings.pass)) return usage("no password on standard input");
    } else {
        settings.pass = random_password();
    }
    // The lengths are checked for defaults and given values alike, and before the lock is taken,
    // so a setting that is too long leaves no trace in the lab.
    for (lab::Setting setting : lab::kSettings)
        if (settings[setting].size() > lab::setting_limit(setting))
            return usage(std::string(lab::setting_name(setting)) + " longer than " +
                         std::to_string(lab::setting_limit(setting)) + " characters");

    auto store = open_store_locked();
    if (!store) return 2;
    // A new router's root is made whole beside the others and renamed into
    // place, then entered in the store: a router exists when both are there,
    // and a failed add leaves neither.
    const std::string root = lab::router_root(router);
    std::string error;
    if (real) {
        // A simulated router of that id is gone first: its processes and its root.
        zv_reply reply;
        // The reply is not looked at: when no service runs there are no processes of the router to
        // end, and this call does not start one.
        zv_call_running(zv_op_lab, router, zv_lab_forget, 0, nullptr, &reply);
        std::error_code ignored;
        std::filesystem::remove_all(lab::router_root(router), ignored);
        // The empty host marks that no lab simulates this router; a simulated one is entered below
        // with this host's name. The second call records that it is real.
        if (!store->add_router(router, settings, "") || !store->set_real(router, true)) return fail(store->error());
        std::cout << "real router " << router << " at " << settings.address << ":" << settings.port << " over SSH\n";
        return 0;
    }
    // has_router can also answer false because the store failed, so failed is asked right after
    // it. Otherwise a broken store would look like a router that is not entered, and the root of
    // an existing router would be removed below as a leftover.
    std::error_code ignored;
    const bool entered = store->has_router(router);
    if (store->failed()) return fail(store->error());
    // Another host's router: its root and processes are there, not here.
    if (const auto host = store->simulated_elsewhere(router))
        return fail("router " + std::to_string(router) + " is simulated on " + *host +
                    " already (remove it there first)");
    if (!entered && std::filesystem::exists(root, ignored)) {
        // Left by an add that was killed before it entered the router.
        std::error_code failed;
        std::filesystem::remove_all(root, failed);
        if (failed) return fail("cannot remove " + root + ": " + failed.message());
    }
    // From here on, make tells the two cases apart. With no root there, a new one is filled under
    // a name of its own, such as routers/.new-7, and renamed later; with one there, staged is the
    // root itself and the files are replaced in place.
    const bool make = !std::filesystem::exists(root, ignored);
    const std::string staged = make ? lab::lab_dir() + "/routers/.new-" + std::to_string(router) : root;
    if (make) std::filesystem::remove_all(staged, ignored);  // a killed add's
    // Removes the staged root and does nothing for a router that is set up anew, whose root must
    // survive a failed add.
    const auto undo = [&] {
        if (make) std::filesystem::remove_all(staged, ignored);
    };
    // Set up anew, the router keeps its old credentials when the store
    // cannot take the new ones.
    std::string old_user, old_pass;
    // Both files are read before fill_router_root overwrites them, since this is the only copy to
    // put back if the store refuses the new settings. If they cannot be read, the add ends with
    // nothing changed.
    if (!make && !(lab::read_whole_file(root + "/web/user", old_user, error) &&
                   lab::read_whole_file(root + "/web/pass", old_pass, error)))
        return fail(error);
    if (!fill_router_root(router, staged, settings, make, error)) return undo(), fail(error);
    if (make) {
        // The staged directory is synced before the rename, so that its entries reach the disk
        // ahead of its final name. If it cannot be opened, the add goes on without this.
        const int dir = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) fsync(dir), close(dir);
        // Both names lie in routers/, so the rename is a single step: another process finds either
        // no root or a filled one.
        if (std::rename(staged.c_str(), root.c_str()) != 0)
            return undo(), fail("cannot create " + root + ": " + std::strerror(errno));
    }
    // A router another host entered meanwhile is that host's: this add
    // entered nothing, and takes nothing away.
    const bool added = store->add_router(router, settings, lab::this_host());
    if (!added || !store->set_real(router, false)) {
        // The reason is copied now because the clean-up below calls the store again, and the
        // message must tell of the first failure.
        const std::string why = store->error();
        if (make) {
            // The entry is taken back only if this add made it. A router that was entered before
            // but had no root keeps its entry, and only the root made here goes.
            if (added && !entered) store->remove_router(router);  // what this add entered
            std::filesystem::remove_all(root, ignored);
        } else {
            // The old credentials go back, so that the web interface and the store agree again.
            // The result is not checked: what gets reported is the reason the store gave.
            lab::replace_file(root + "/web/user", old_user, error);
            lab::replace_file(root + "/web/pass", old_pass, error);
        }
        return fail(why);
    }
    std::cout << "router " << router << " at " << settings.address << ", root " << root << "\n";
    return 0;
}

bool service_runs();
bool known_router(const std::string& id, int& router);

// An interactive shell in a simulated router, isolated as every request
// is, on a terminal of its own; ends with the shell's status.
int shell(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("shell needs one router id");
    int router = 0;
    // known_router leaves 0 in router only when the id was malformed, which is a wrong command
    // line (1). For any other failure the id is set, and the status is 2. The other commands that
    // call known_router use the same test.
    if (!known_router(args[0], router)) return router ? 2 : 1;
    const char* term = std::getenv("TERM");
    zv_reply reply;
    std::string error;
    // Two kinds of failure are kept apart. relay_terminal fills error when it could not make the
    // terminal, and then the request was not sent. Otherwise its result is what zv_shell returned,
    // and the reply, filled through the captured reference, holds the shell's status or a negative
    // number with the reason.
    const int called = zvlab::relay_terminal(
        [&](int terminal) { return zv_shell(router, term && *term ? term : "dumb", terminal, &reply); }, error);
    if (!error.empty()) return fail(error);
    if (called != 0 || reply.result < 0) return fail(reply.payload);
    return reply.result;
}

int disconnect(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("disconnect needs one router id");
    const int router = whole_number(args[0].c_str(), 1, 65535);
    if (!router) return usage("router ids run from 1 to 65535: " + args[0]);
    zv_reply reply;
    // When the call fails and no service holds its lock, there is no session to close, which
    // counts as done. A failure while a service runs goes on to the reply and its message.
    if (zv_call_running(zv_op_pipe, router, remote_close_conn, 0, nullptr, &reply) != 0 && !service_runs()) return 0;
    return reply.result == 0 ? 0 : fail(reply.payload);
}

int accept_key(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("accept-key needs one router id");
    const int router = whole_number(args[0].c_str(), 1, 65535);
    if (!router) return usage("router ids run from 1 to 65535: " + args[0]);
    zv_reply reply;
    // Unlike disconnect, this uses the call that starts a service if none runs, because reading
    // the key the router shows now takes a service to connect to it.
    if (zv_call(zv_op_lab, router, zv_lab_accept_key, 0, nullptr, &reply) != 0 || reply.result != 0)
        return fail(reply.payload);
    std::cout << "router " << router << ": its key is the one the lab knows now\n";
    return 0;
}

int web_stop(int router);

int remove(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("remove needs one router id");
    const int router = whole_number(args[0].c_str(), 1, 65535);
    if (!router) return usage("router ids run from 1 to 65535: " + args[0]);
    // The order goes from what runs to what lies on disk: the router's processes, its web
    // interface, its entry in the store, then its root. A failure stops there. Once the entry is
    // gone, a root that could not be removed is cleared by a later add of the same id.
    auto store = open_store_locked();
    if (!store) return 2;
    if (const auto host = store->simulated_elsewhere(router))
        return fail("router " + args[0] + " is simulated on " + *host + ": remove it there");
    // Its processes end first: none runs on when its root is gone.
    zv_reply reply;
    // A call that fails is taken to mean that no service runs, and so no processes. Only a service
    // that answers with a refusal stops the removal.
    if (zv_call_running(zv_op_lab, router, zv_lab_forget, 0, nullptr, &reply) == 0 && reply.result != 0)
        return fail(reply.payload);
    if (const int stopped = web_stop(router)) return stopped;
    if (!store->remove_router(router)) return fail(store->error());
    std::error_code failed;
    std::filesystem::remove_all(lab::router_root(router), failed);
    if (failed) return fail("cannot remove " + lab::router_root(router) + ": " + failed.message());
    return 0;
}

// Why a router cannot have records: not in the lab, or its store failing.
int no_router(const lab::Store& store, int router) {
    // The store answers false both for an unknown router and for its own failure. Its failure is
    // told first, so that nobody is advised to add a router that may well be there.
    if (store.failed()) return fail(store.error());
    const std::string id = std::to_string(router);
    return fail("no router " + id + " in the lab (add it with: zvlab add " + id + ")");
}

// A router id as every command takes it, or 0 after a usage message.
int router_id(const std::string& text) {
    // Returns 0 after usage has printed the message, so callers only return 1. No valid id is 0,
    // which keeps the two apart.
    const int router = whole_number(text.c_str(), 1, 65535);
    if (!router) usage("router ids run from 1 to 65535: " + text);
    return router;
}

// Serves both sim and interface, which differ in the number of entries and the call that stores
// them. The arguments are the id, the key and then the entries, so with room for 6 entries at most
// 8 arguments are taken.
int record(std::string_view kind, const std::vector<std::string>& args, std::size_t entries) {
    if (args.size() < 2 || args.size() > entries + 2)
        return usage(std::string(kind) + " needs a router id, a key and at most " + std::to_string(entries) +
                     " entries");
    const int router = router_id(args[0]);
    if (!router) return 1;
    // The upper bound is the largest 32-bit int, so the key fits the int it is returned in. 0 is
    // refused along with text that is no number.
    const int key = whole_number(args[1].c_str(), 1, 2147483647);
    if (!key) return usage("the key must be a number above 0: " + args[1]);
    lab::Record record;
    // Only the entries given are put in the record; it is not filled up to its limit here. An
    // argument of \N becomes an entry without a value, which differs from an empty text.
    for (std::size_t i = 2; i < args.size(); ++i)
        record.push_back(args[i] == "\\N" ? lab::Entry{} : lab::Entry{args[i]});
    auto store = open_store_locked();
    if (!store) return 2;
    const bool stored = kind == "sim" ? store->put_sim(router, key, record) : store->put_interface(router, key, record);
    return stored ? 0 : no_router(*store, router);
}

int product(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage("product needs a router id and a product");
    const int router = router_id(args[0]);
    if (!router) return 1;
    auto store = open_store_locked();
    if (!store) return 2;
    return store->put_product(router, args[1]) ? 0 : no_router(*store, router);
}

// A router that zvlab added: in the store, with its root. Takes the lab's
// lock, for the change that follows.
bool known_router(const std::string& id, int& router) {
    // The id is handed out even when a later check fails, so that callers can tell a malformed id
    // from a router that cannot be used. The store is closed again on return, but the lock stays,
    // so the files that the caller then changes are still guarded.
    router = router_id(id);
    if (!router) return false;
    auto store = open_store_locked();
    if (!store) return false;
    if (!store->has_router(router)) return no_router(*store, router), false;
    if (const auto host = store->simulated_elsewhere(router))
        return fail("router " + id + " is simulated on " + *host), false;
    // A real router has no root, as add removes it, so the commands that come through here to work
    // on a router's files end at this test.
    if (!lab::router_has_root(router))
        return fail("simulated router " + id + " has no root at " + lab::router_root(router)), false;
    return true;
}

// The router's status, settings and log files hold one item a line. A line break inside an
// argument would add a second item that no check had looked at.
bool one_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

int status(const std::vector<std::string>& args) {
    if (args.size() != 4) return usage("status needs a router id, a category, a name and a value");
    const std::string &category = args[1], &name = args[2], &value = args[3];
    // The category becomes a file name below /var/status. Without a slash or a leading dot it can
    // name neither a file outside that directory nor a hidden one.
    if (category.empty() || category[0] == '.' || category.find('/') != std::string::npos || !one_line(category))
        return usage("not a category name: " + category);
    // The first colon ends the name in the file, so a name that holds one could not be told from a
    // shorter name whose value begins with the rest.
    if (name.empty() || name.find(':') != std::string::npos || !one_line(name))
        return usage("not an entry name: " + name);
    if (!one_line(value)) return usage("a value is one line");
    int router = 0;
    if (!known_router(args[0], router)) return router ? 2 : 1;

    const std::string dir = lab::router_root(router) + "/var/status";
    // mkdir gives 0 only when it made the directory, so one that was there already does not change
    // its owner.
    if (mkdir(dir.c_str(), 0700) == 0) lab::give_to_router(router, dir);
    const std::string path = dir + "/" + category;
    std::string text, error;
    if (!lab::read_whole_file(path, text, error)) return fail(error);
    std::string edited;
    bool replaced = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // The colon is part of what is compared, so IP does not match a line that begins with
        // "IPv6:". Searching backwards from position 0 tests the start of the line alone.
        if (line.rfind(name + ":", 0) == 0 && !replaced) {
            line = name + ": " + value;
            replaced = true;
        }
        edited += line + "\n";
    }
    if (!replaced) edited += name + ": " + value + "\n";
    return lab::replace_file(path, edited, error, router) ? 0 : fail(error);
}

// Appends the arguments from `first` on to the router's file, a line each.
int append_lines(int router, const std::string& path, const std::vector<std::string>& args, std::size_t first) {
    std::string text, error;
    if (!lab::read_whole_file(path, text, error)) return fail(error);
    // A last line that was left without its end is closed first; otherwise the first new line
    // would run on from it.
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (std::size_t i = first; i < args.size(); ++i) text += args[i] + "\n";
    return lab::replace_file(path, text, error, router) ? 0 : fail(error);
}

int settings(std::vector<std::string> args) {
    std::string profile;
    if (args.size() > 1 && args[1] == "--profile") {
        if (args.size() < 3) return usage("--profile needs a value");
        profile = args[2];
        // Takes the option and its value out, so that the rest reads the same with and without a
        // profile: 7 --profile p1 net A=1 becomes 7 net A=1. The arguments are passed by value
        // because of this change.
        args.erase(args.begin() + 1, args.begin() + 3);
    }
    if (args.size() < 3) return usage("settings needs a router id, a function and lines");
    const std::string& function = args[1];
    // Both names become parts of a path below the router's /etc, so neither may lead out of it. An
    // empty profile passes the test and stands for /etc itself.
    for (const std::string& name : {profile, function})
        if (name == "." || name == ".." || name.find('/') != std::string::npos || !one_line(name))
            return usage("not a file name: " + name);
    for (std::size_t i = 2; i < args.size(); ++i)
        if (!one_line(args[i])) return usage("a settings line is one line");
    int router = 0;
    if (!known_router(args[0], router)) return router ? 2 : 1;
    // For the profile p1 and the function net the lines go to /etc/p1/settings.net in the router's
    // root; without a profile they go to /etc/settings.net.
    const std::string dir = lab::router_root(router) + "/etc" + (profile.empty() ? "" : "/" + profile);
    if (!profile.empty() && mkdir(dir.c_str(), 0700) == 0) lab::give_to_router(router, dir);
    return append_lines(router, dir + "/settings." + function, args, 2);
}

int mobile(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage("mobile needs a router id and an address");
    // The address goes through all the checks of status, which then replaces the "IP:" line of
    // ppp, or adds one if there is none.
    return status({args[0], "ppp", "IP", args[1]});
}

// Runs a program (openssl, for certificates) quietly and gives its exit status.
int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which outlive the spawn. The const is cast away
    // only to fit the type that posix_spawnp asks for.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All three standard streams lead to /dev/null: the program can neither wait for an answer
    // from the terminal nor mix its messages with zvlab's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program that a signal ended has no exit status and gives -1, like one that could not be
    // started. Callers therefore only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lab's own certificate authority, made once.
bool ensure_authority(std::string& error) {
    const std::string dir = lab::lab_dir() + "/ca";
    // The certificate's presence alone decides. An authority that exists is kept, since the
    // certificates it signed, and the clients that were told to trust it, depend on that very key.
    if (access((dir + "/ca.crt").c_str(), F_OK) == 0) return true;
    mkdir(dir.c_str(), 0700);
    // The key is stored without a passphrase (-nodes), because it signs later certificates in runs
    // of openssl that have no terminal to ask on. The extensions mark the certificate as an
    // authority that may sign certificates and revocation lists.
    if (run_program({"openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-keyout",
                     dir + "/ca.key",
                     "-out",
                     dir + "/ca.crt",
                     "-days",
                     "3650",
                     "-subj",
                     "/CN=zarvel lab authority",
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"}) != 0)
        return error = "openssl could not make the lab's authority in " + dir, false;
    return true;
}

// A certificate for the router's address, signed by the lab's authority.
bool make_certificate(const std::string& web, const std::string& address, std::string& error) {
    const std::string ca = lab::lab_dir() + "/ca";
    // Two runs: the first makes the key and a request, the second signs the request with the
    // authority's key. The address stands in subjectAltName, where clients look for an IP address,
    // and -copy_extensions carries it from the request into the certificate; without that option
    // it would be lost.
    if (run_program({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", web + "/server.key", "-out", web + "/server.csr", "-subj", "/CN=" + address, "-addext",
                     "subjectAltName=IP:" + address}) != 0 ||
        run_program({"openssl", "x509", "-req", "-in", web + "/server.csr", "-CA", ca + "/ca.crt", "-CAkey",
                     ca + "/ca.key", "-CAcreateserial", "-days", "825", "-copy_extensions", "copy", "-out",
                     web + "/server.crt"}) != 0)
        return error = "openssl could not make a certificate for " + address, false;
    return true;
}

// The web interface's process, when it runs: zvweb holds the lock of its
// web directory for as long as it runs and keeps its pid in it. A process
// that ended (a zombie too) holds no lock, and another process that got
// its pid holds this one neither.
pid_t web_pid(int router) {
    const int fd = ::open(lab::web_lock_path(router).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    pid_t pid = 0;
    // A shared lock is tried without waiting. It is refused with EWOULDBLOCK while another process
    // holds the file exclusively, and only then is the pid in it believed. If the lock is granted,
    // nobody is running, and the close below gives it up again.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[32] = {};
        // One byte fewer than the array holds is read, so the text stays terminated for atoi.
        if (read(fd, text, sizeof text - 1) > 0) pid = std::atoi(text);
    }
    close(fd);
    // Text that holds no number gives 0, and a negative one is made 0 as well. web_stop passes the
    // result to kill, where 0 or a negative number would mean a whole group of processes.
    return pid > 0 ? pid : 0;
}

std::string zvweb_program() {
    // The program is looked up relative to zvlab's own file: for /usr/bin/zvlab the path is
    // /usr/bin/../libexec/zarvel/zvweb. With a null buffer realpath allocates the result, which is
    // why it is freed here; freeing a null pointer does nothing.
    char* self = realpath("/proc/self/exe", nullptr);
    std::string path = self ? self : "";
    free(self);
    return path.substr(0, path.rfind('/')) + "/../libexec/zarvel/zvweb";
}

// Starts zvweb as a process that outlives zvlab, and returns only once zvweb has said on a pipe
// how its start went. The caller, web, holds the lab's lock by then, so two zvlab commands cannot
// both find no interface and start one each.
int web_start(int router) {
    const std::string web = lab::router_root(router) + "/web";
    mkdir(web.c_str(), 0700);
    if (web_pid(router)) {
        std::cout << "the web interface of router " << router << " runs already\n";
        return 0;
    }
    auto store = open_store();
    if (!store) return 2;
    const auto address = store->get(router, lab::Setting::address);
    const auto protocol = store->get(router, lab::Setting::protocol);
    if (!address || !protocol) return no_router(*store, router);
    const bool https = protocol == "ssh";
    // Address and protocol have been copied out, so the store is closed before the slower work
    // with openssl and the new process begins.
    store.reset();
    std::string error;
    if (https && !(ensure_authority(error) && make_certificate(web, *address, error))) return fail(error);

    // zvweb reports on this pipe. It inherits the writing end and learns its number from its
    // second argument. The reading end is marked to close on exec, so zvlab alone holds it.
    int ready[2];
    if (pipe(ready) != 0) return fail("cannot make a pipe");
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const int log = ::open((web + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The log's descriptor closes on exec, but the copies made as 1 and 2 do not carry that mark,
    // so what zvweb prints is appended to the log.
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // outlives zvlab and its terminal
    const std::string program = zvweb_program(), id = std::to_string(router), fd = std::to_string(ready[1]);
    char* argv[] = {const_cast<char*>("zvweb"), const_cast<char*>(id.c_str()), const_cast<char*>(fd.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // zvlab's own copy of the writing end must go before the loop below. While it stayed open the
    // pipe would have a writer, and the read would not come to an end.
    close(ready[1]);
    close(log);
    if (spawned != 0) {
        close(ready[0]);
        return fail("cannot start " + program + ": " + std::strerror(spawned));
    }
    std::string said;
    char chunk[512];
    // Reads until the last writing end is closed, either by zvweb when it has reported or by its
    // end. Chunks are gathered because a read may give only part of the message.
    for (ssize_t got; (got = read(ready[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<std::size_t>(got));
    close(ready[0]);
    // Anything but "ok" and a line end is a failure. The child is waited for, and its message is
    // shown without its last character, the line end. An empty message means that it ended without
    // a word, so the user is sent to the log.
    if (said != "ok\n") {
        waitpid(pid, nullptr, 0);
        return fail("the web interface of router " + id +
                    " did not start: " + (said.empty() ? "see " + web + "/log" : said.substr(0, said.size() - 1)));
    }
    std::cout << "web interface of router " << router << " on http://" << *address << "/"
              << (https ? " and https://" + *address + "/" : "") << "\n";
    return 0;
}

int web_stop(int router) {
    const pid_t pid = web_pid(router);
    if (!pid) return 0;
    // After the signal the lock is polled up to 100 times at 50 ms, about 5 seconds in all. The
    // lock is what counts, and it is freed when the process is gone. With no interface running the
    // function has returned 0 before this, so remove can call it for any router.
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && web_pid(router); ++i) usleep(50000);
    return web_pid(router) ? fail("the web interface of router " + std::to_string(router) + " did not stop") : 0;
}

int web(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "start" && args[0] != "stop")) return usage("web start|stop <id>");
    int router = 0;
    if (!known_router(args[1], router)) return router ? 2 : 1;
    return args[0] == "start" ? web_start(router) : web_stop(router);
}

int log(const std::vector<std::string>& args) {
    if (args.size() < 3) return usage("log needs a router id, a log name and lines");
    const std::string& which = args[1];
    // The names of the commands differ from those of the files: slog is kept in messages and dmesg
    // in kernel, while rlog has a file of its own name. Any other name leaves a null pointer and
    // is refused.
    const char* file = which == "slog" ? "messages" : which == "rlog" ? "rlog" : which == "dmesg" ? "kernel" : nullptr;
    if (!file) return usage("logs are slog, rlog and dmesg, not " + which);
    // All lines are checked before the first is written, so a wrong one leaves the log as it was.
    for (std::size_t i = 2; i < args.size(); ++i)
        if (!one_line(args[i])) return usage("a log line is one line");
    int router = 0;
    if (!known_router(args[0], router)) return router ? 2 : 1;
    return append_lines(router, lab::router_root(router) + "/var/log/" + file, args, 2);
}

// A request of the lab service; with `start`, one is started if none runs.
bool ask_service(zv_lab_command command, int router, int key, std::string& answer, bool start = true) {
    zv_reply reply;
    // The two calls take the same arguments, so start only picks between them. The reply's text
    // goes to answer whether or not the request succeeded: on success it is the result, and
    // otherwise the reason that callers print.
    const int called = (start ? zv_call : zv_call_running)(zv_op_lab, router, command, key, nullptr, &reply);
    answer = reply.payload;
    return called == 0 && reply.result == 0;
}

int lifecycle(const std::string& command, const std::vector<std::string>& args) {
    if (args.empty()) return usage(command + " needs a router id");
    // The -1 stands for a reboot without --down and for start and stop. It is sent on as the
    // request's key, apart from a down time of 0, which is a valid choice.
    long down = -1;
    if (command == "reboot" && args.size() == 3 && args[1] == "--down") {
        down = whole_number(args[2].c_str(), 0, 3600);
        // whole_number gives 0 both for a real 0 and for bad input, so the text decides: "0" is
        // accepted, while "x" and "3601" are refused.
        if (!down && args[2] != "0") return usage("--down takes seconds from 0 to 3600: " + args[2]);
    } else if (args.size() != 1) {
        return usage(command == "reboot" ? "reboot <id> [--down <seconds>]" : command + " <id>");
    }
    int router = 0;
    if (!known_router(args[0], router)) return router ? 2 : 1;
    const zv_lab_command code = command == "start" ? zv_lab_start : command == "stop" ? zv_lab_stop : zv_lab_reboot;
    std::string answer;
    if (!ask_service(code, router, static_cast<int>(down), answer)) return fail(answer);
    return 0;
}

// Whether the service's lock is held: by a service that runs.
bool service_runs() {
    const int lock = ::open((lab::lab_dir() + "/" + ZV_SERVICE_LOCK).c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0) return false;
    // The probe asks for a shared lock without waiting, and being refused it means a service holds
    // the file. If it is granted, closing the descriptor gives it back at once.
    const bool held = flock(lock, LOCK_SH | LOCK_NB) != 0;
    close(lock);
    return held;
}

int service(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("service start|stop|status");
    std::string answer;
    if (args[0] == "start") {
        // There is no separate request for a start: asking for the status starts a service when
        // none runs. Only the first line of the answer is printed, the one with the pid and the
        // time it has been up; status prints the routers' lines too.
        if (!ask_service(zv_lab_status, 0, 0, answer)) return fail(answer);
        std::cout << "lab service of " << lab::lab_dir() << " runs: " << answer.substr(0, answer.find('\n')) << "\n";
        return 0;
    }
    if (args[0] == "stop") {
        if (!service_runs()) return 0;  // none to stop
        // It may end before its answer is out: what counts is that its lock
        // is free, for then the process is gone.
        const bool asked = ask_service(zv_lab_shutdown, 0, 0, answer, false);
        // Waits up to 200 times 50 ms, about 10 seconds, for the lock to come free. If it does
        // not, the message depends on whether the service accepted the request.
        for (int i = 0; i < 200 && service_runs(); ++i) usleep(50000);
        if (!service_runs()) return 0;
        return fail(asked ? "the lab service did not stop" : answer);
    }
    if (args[0] == "status") {
        // Asks without starting one, since a question about the service must not bring it to life.
        // No answer gives status 3, which scripts can tell from the failures 1 and 2.
        if (!ask_service(zv_lab_status, 0, 0, answer, false)) {
            std::cout << "no lab service runs for " << lab::lab_dir() << "\n";
            return 3;
        }
        std::cout << "lab service of " << lab::lab_dir() << " runs: " << answer;
        return 0;
    }
    return usage("service start|stop|status");
}

int config(const std::vector<std::string>& args) {
    if (args.size() > 2) return usage("config [<name> [<value>]]");
    if (args.size() == 2) {
        std::string error;
        // Only a change takes the lab's lock; showing the settings does not. A change that
        // set_config refuses counts as a wrong command line, so the status is 1.
        if (!lock_lab(error)) return fail(error);
        return lab::set_config(args[0], args[1], error) ? 0 : usage(error);
    }
    const lab::Config settings = lab::Config::load();
    bool found = false;
    for (const lab::ConfigItem& item : lab::config_items()) {
        // Without a name each item passes and all are shown. With one, only its item does, and
        // found stays false for a name that is not in the list.
        if (!args.empty() && args[0] != item.name) continue;
        found = true;
        std::cout << item.name << " = " << settings.get(item.name) << "   # " << item.says << "\n";
    }
    return found ? 0 : usage("no such setting: " + args[0]);
}

int requests(const std::vector<std::string>& args) {
    const bool follow = args.size() == 1 && args[0] == "--follow";
    if (!args.empty() && !follow) return usage("requests [--follow]");
    const std::string path = lab::request_log_path();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A log that does not exist yet has nothing to show, which is no error. With --follow the loop
    // goes on without a file and opens it once it appears.
    if (fd < 0 && !follow) return errno == ENOENT ? 0 : fail("cannot read " + path + ": " + std::strerror(errno));
    char chunk[65536];
    for (;;) {
        ssize_t got = 0;
        // Copies all there is up to the present end of the file. On the next round the same
        // descriptor continues from there, so following shows each piece once.
        while (fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0)
            if (std::fwrite(chunk, 1, static_cast<std::size_t>(got), stdout) != static_cast<std::size_t>(got)) return 2;
        std::fflush(stdout);
        if (!follow) break;
        usleep(200000);
        // The log turned over: go on with the new one from its start.
        struct stat now {
        }, reading{};
        // A log that was replaced has the same path but another inode than the open file. The new
        // one is then opened and read from its start. The same line opens a log that was absent
        // until now, when fd is still negative.
        if (stat(path.c_str(), &now) == 0 && (fd < 0 || (fstat(fd, &reading) == 0 && reading.st_ino != now.st_ino))) {
            if (fd >= 0) close(fd);
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    if (fd >= 0) close(fd);
    return 0;
}

// The service's status answer: "pid <pid>, up <seconds> s", then a line
// "router <id>: <state>" for each router it has met.
struct ServiceState {
    long pid = 0, uptime = 0;
    std::map<int, std::string> routers;  // id → the first word of its state
};

std::optional<ServiceState> service_state() {
    std::string answer;
    if (!ask_service(zv_lab_status, 0, 0, answer, false)) return std::nullopt;
    ServiceState state;
    std::size_t at = 0;
    // Only lines that have their line end are read; an unfinished last one is left out.
    for (std::size_t end; (end = answer.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = answer.substr(at, end - at);
        int router = 0, words = 0;
        if (std::sscanf(line.c_str(), "pid %ld, up %ld s", &state.pid, &state.uptime) == 2) continue;
        // %n stores how many characters were read so far and does not count in the result, so
        // words above 0 proves that the colon was matched as well. For "router 7: up since noon"
        // words is 10, the rest is "up since noon", and "up" is kept as the state.
        if (std::sscanf(line.c_str(), "router %d: %n", &router, &words) == 1 && words > 0) {
            const std::string said = line.substr(static_cast<std::size_t>(words));
            state.routers[router] = said.substr(0, said.find(' '));
        }
    }
    return state;
}

// Every router of this lab is simulated on this host; a router reached
// another way is to say so here.
const char* router_kind(lab::Store& store, int router) { return store.is_real(router) ? "real" : "simulated"; }

// The records as list --json and export show them: by kind, then router.
nlohmann::ordered_json records_json(const std::vector<lab::InventoryItem>& inventory) {
    using Json = nlohmann::ordered_json;
    // All three kinds are made beforehand, so a lab without records still shows an empty array for
    // each. The names are the same as the kinds in the inventory, which lets item.kind serve as
    // the key below.
    Json records = {{"sim", Json::array()}, {"interface", Json::array()}, {"product", Json::array()}};
    const auto text = [](const lab::Entry& entry) { return entry ? Json(*entry) : Json(nullptr); };
    for (const lab::InventoryItem& item : inventory) {
        // A product has one text and no key, so it gets a shape of its own. The other two kinds
        // share theirs, except that the key is called position for sim and type for interface;
        // import_store reads these same names.
        if (item.kind == "product") {
            records["product"].push_back({{"router", item.router}, {"product", text(item.entries.at(0))}});
            continue;
        }
        Json entries = Json::array();
        for (const lab::Entry& entry : item.entries) entries.push_back(text(entry));
        records[item.kind].push_back(
            {{"router", item.router}, {item.kind == "sim" ? "position" : "type", item.key}, {"entries", entries}});
    }
    return records;
}

// Every router of the lab and every record, or nothing when the store
// cannot give them, which is said.
struct Contents {
    // The types are taken from the store's own functions, so they follow those when their results
    // change.
    decltype(std::declval<lab::Store&>().routers()) routers;
    decltype(std::declval<lab::Store&>().inventory()) inventory;
};
std::optional<Contents> read_contents(lab::Store& store) {
    Contents contents{store.routers(), {}};
    // The inventory is read only if the routers could be, so the error printed below is that of
    // the first failure.
    if (!store.failed()) contents.inventory = store.inventory();
    if (!store.failed()) return contents;
    fail(store.error());
    return std::nullopt;
}

// The whole lab as one JSON document; a text that is not UTF-8 has its
// stray bytes replaced, as JSON holds no other.
int list_json() {
    using Json = nlohmann::ordered_json;
    auto store = open_store();
    if (!store) return 2;
    const auto contents = read_contents(*store);
    if (!contents) return 2;
    const auto& all = contents->routers;
    const auto& inventory = contents->inventory;
    const auto service = service_state();
    Json lab_doc;
    lab_doc["lab"] = lab::lab_dir();
    lab_doc["service"] = service ? Json{{"running", true}, {"pid", service->pid}, {"uptime_seconds", service->uptime}}
                                 : Json{{"running", false}};
    // The reference is used up before records is added to the document: an ordered object may move
    // its members when it gains one, and the reference would then lead nowhere.
    Json& routers = lab_doc["routers"] = Json::array();
    for (const auto& [router, settings] : all) {
        Json state = nullptr;  // unknown while no service runs
        if (service) {
            const auto found = service->routers.find(router);
            // A service that runs lists just the routers it has met, so one missing from its
            // answer is given as down. With no service the state stays null, which readers must
            // take as not known.
            state = found == service->routers.end() ? "down" : found->second;
        }
        // The password itself is left out, and only whether one is set is told. The root is null
        // when the router has none on this host.
        routers.push_back({{"id", router},
                           {"kind", router_kind(*store, router)},
                           {"address", settings.address},
                           {"port", settings.port},
                           {"user", settings.user},
                           {"password_set", !settings.pass.empty()},
                           {"protocol", settings.protocol},
                           {"root", lab::router_has_root(router) ? Json(lab::router_root(router)) : Json(nullptr)},
                           {"state", state}});
    }
    lab_doc["records"] = records_json(inventory);
    std::cout << lab_doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
    return std::cout ? 0 : fail("cannot write the list");
}

int list_ids() {
    auto store = open_store();
    if (!store) return 2;
    const auto all = store->routers();
    // An empty list may be a lab without routers or a store that failed, so failed is asked before
    // anything is printed.
    if (store->failed()) return fail(store->error());
    for (const auto& entry : all) std::cout << entry.first << "\n";
    std::cout << std::flush;
    return std::cout ? 0 : fail("cannot write the list");
}

int list(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--ids") return list_ids();
    if (args.size() == 1 && args[0] == "--json") return list_json();
    if (!args.empty()) return usage("list [--ids | --json]");

    auto store = open_store();
    if (!store) return 2;
    const auto contents = read_contents(*store);
    if (!contents) return 2;
    const auto& routers = contents->routers;
    const auto& inventory = contents->inventory;
    for (const auto& [router, settings] : routers) {
        std::cout << "router " << router << ": address " << settings.address << ", port " << settings.port << ", user "
                  << settings.user << ", password " << (settings.pass.empty() ? "unset" : "set") << ", protocol "
                  << settings.protocol;
        // The order of the tests matters: only a router that is neither real nor simulated on
        // another host is described by its root here.
        if (store->is_real(router))
            std::cout << ", real (over SSH)\n";
        else if (const auto host = store->simulated_elsewhere(router))
            std::cout << ", simulated on " << *host << "\n";
        else
            std::cout << ", simulated, root " << (lab::router_has_root(router) ? lab::router_root(router) : "none")
                      << "\n";
    }
    for (const lab::InventoryItem& item : inventory) {
        std::cout << item.kind << " " << item.router;
        if (item.kind != "product") std::cout << " " << item.key;
        std::cout << ":";
        // Texts are put in quotes and an entry without a value is shown as a bare \N, so a text
        // that happens to read \N can still be told from it.
        for (const lab::Entry& entry : item.entries) std::cout << " " << (entry ? "\"" + *entry + "\"" : "\\N");
        std::cout << "\n";
    }
    std::string states;
    // The service's state is an extra: when none runs, the line is left out, none is started and
    // the status stays 0.
    if (ask_service(zv_lab_status, 0, 0, states, false)) std::cout << "lab service " << states;
    return 0;
}

// The store as one JSON document: every router with its settings, its
// defaults and where it is simulated, and every record. Passwords only
// when asked for; a document without them restores none.
int export_store(const std::vector<std::string>& args) {
    using Json = nlohmann::ordered_json;
    const bool passwords = args.size() == 1 && args[0] == "--passwords";
    if (!args.empty() && !passwords) return usage("export [--passwords]");
    auto store = open_store();
    if (!store) return 2;
    const auto contents = read_contents(*store);
    if (!contents) return 2;
    const auto& all = contents->routers;
    const auto& inventory = contents->inventory;
    const auto settings_json = [&](lab::Settings settings) {
        Json json;
        // The key for the password is "password", whatever setting_name calls it, and
        // settings_from looks for that same key. Without --passwords the key is absent, not empty,
        // and import_store takes that as a sign to keep the password it has.
        for (lab::Setting setting : lab::kSettings)
            if (setting != lab::Setting::pass || passwords)
                json[setting == lab::Setting::pass ? "password" : lab::setting_name(setting)] = settings[setting];
        return json;
    };
    Json doc;
    doc["schema_version"] = lab::schema_version();
    Json& routers = doc["routers"] = Json::array();
    for (const auto& [router, settings] : all) {
        const auto defaults = store->defaults(router);
        const auto host = store->host(router);
        const bool real = store->is_real(router);
        // One test covers the three lookups above. An empty result alone is no failure: a router
        // without a recorded host is written with an empty one, and without defaults its present
        // settings stand in for them.
        if (store->failed()) return fail(store->error());
        Json entry{{"id", router}, {"kind", real ? "real" : "simulated"}, {"host", host.value_or("")}};
        entry.update(settings_json(settings));
        entry["defaults"] = settings_json(defaults.value_or(settings));
        routers.push_back(entry);
    }
    doc["records"] = records_json(inventory);
    std::cout << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
    return std::cout ? 0 : fail("cannot write the export");
}

// A router of an export, checked whole before anything is stored.
struct Imported {
    int id = 0;
    bool real = false;
    std::string host;
    lab::Settings settings, defaults;
    // Tells a document that leaves the password out from one that gives an empty one. Only the
    // first makes import_store look for a password in the store.
    bool has_password = false;
};

// The password is the one setting that may be missing; at throws for any other. has_password is
// set to true but not cleared here, so callers must start it at false. A text over its limit
// throws as well, and import_store catches both before it has stored anything.
lab::Settings settings_from(const nlohmann::json& json, bool& has_password) {
    lab::Settings settings;
    for (lab::Setting setting : lab::kSettings) {
        const char* name = setting == lab::Setting::pass ? "password" : lab::setting_name(setting);
        if (setting == lab::Setting::pass && !json.contains(name)) continue;
        if (setting == lab::Setting::pass) has_password = true;
        settings[setting] = json.at(name).get<std::string>();
        if (settings[setting].size() > lab::setting_limit(setting))
            throw std::runtime_error(std::string(lab::setting_name(setting)) + " longer than " +
                                     std::to_string(lab::setting_limit(setting)) + " characters");
    }
    return settings;
}

lab::Record record_from(const nlohmann::json& entries, std::size_t most) {
    // An entry list that is too long or is no list is refused whole; nothing is cut to fit.
    if (!entries.is_array() || entries.size() > most) throw std::runtime_error("a record of too many entries");
    lab::Record record;
    for (const auto& entry : entries)
        record.push_back(entry.is_null() ? lab::Entry{} : lab::Entry{entry.get<std::string>()});
    return record;
}

// Works in two parts. The whole document is first read and checked into routers and records
// without touching the lab, so a mistake anywhere in it changes nothing. Then the lab is locked
// and the store is filled, routers before records, since a record needs its router.
int import_store(const std::vector<std::string>& args) {
    if (!args.empty()) return usage("import takes the document on standard input, and no arguments");
    std::vector<Imported> routers;
    struct Put {
        std::string kind;
        int router, key;
        lab::Record entries;
    };
    std::vector<Put> records;
    try {
        const auto doc = nlohmann::json::parse(std::cin);
        // A document without a version counts as 0 and is accepted. Only a version above this
        // lab's own is refused, as it may hold what this code does not know.
        if (doc.value("schema_version", 0) > lab::schema_version())
            throw std::runtime_error("it comes from a newer lab");
        for (const auto& entry : doc.at("routers")) {
            Imported router;
            router.id = entry.at("id").get<int>();
            if (router.id < 1 || router.id > 65535) throw std::runtime_error("a router id beyond 1 to 65535");
            router.real = entry.at("kind").get<std::string>() == "real";
            router.host = entry.value("host", "");
            router.settings = settings_from(entry, router.has_password);
            // This answer is thrown away: whether the store's password is kept depends on the
            // router's present settings, and then the default password is taken from the store as
            // well.
            bool default_password = false;
            router.defaults = settings_from(entry.at("defaults"), default_password);
            routers.push_back(router);
        }
        for (const char* kind : {"sim", "interface", "product"})
            for (const auto& entry : doc.at("records").at(kind)) {
                const bool product = std::string(kind) == "product";
                // A product has no key in the document, and the 0 here is not used when it is
                // stored. For the others the key is read under the name that records_json gave it.
                Put put{kind,
                        entry.at("router").get<int>(),
                        product ? 0 : entry.at(std::string(kind) == "sim" ? "position" : "type").get<int>(),
                        {}};
                put.entries = product ? lab::Record{entry.at("product").get<std::string>()}
                                      : record_from(entry.at("entries"),
                                                    put.kind == "sim" ? lab::kSimEntries : lab::kInterfaceEntries);
                records.push_back(put);
            }
    } catch (const std::exception& failure) {
        return fail(std::string("cannot import the document: ") + failure.what());
    }
    auto store = open_store_locked();
    if (!store) return 2;
    // This fills the store alone. A router's root is made by fill_router_root, which only add
    // calls.
    for (Imported& router : routers) {
        // Without its password in the document, a router keeps the one the
        // store has, or gets none.
        if (!router.has_password) {
            const auto kept = store->get(router.id, lab::Setting::pass);
            const auto kept_default = store->defaults(router.id);
            if (store->failed()) return fail(store->error());
            router.settings.pass = kept.value_or("");
            router.defaults.pass = kept_default ? kept_default->pass : "";
            if (!kept) std::cerr << "zvlab: router " << router.id << " has no password: the document holds none\n";
        }
        // A router simulated before its store recorded where: here.
        const std::string host = router.real ? "" : router.host.empty() ? lab::this_host() : router.host;
        // The router is first added with its defaults, because add_router makes what it is given
        // both the settings and the values a reset returns to. The next line then sets the present
        // settings one by one over them. In the other order the defaults would be lost.
        bool ok = store->add_router(router.id, router.defaults, host) && store->set_real(router.id, router.real);
        for (lab::Setting setting : lab::kSettings) ok = ok && store->set(router.id, setting, router.settings[setting]);
        // ok may be false without the store having failed, and then there is no text from the
        // store to show, so the message names the router instead.
        if (!ok) return fail(store->failed() ? store->error() : "cannot import router " + std::to_string(router.id));
    }
    for (const Put& put : records) {
        const bool ok = put.kind == "sim"         ? store->put_sim(put.router, put.key, put.entries)
                        : put.kind == "interface" ? store->put_interface(put.router, put.key, put.entries)
                                                  : store->put_product(put.router, *put.entries.at(0));
        if (!ok) return no_router(*store, put.router);
    }
    return 0;
}

// Maps the first argument to its function and hands on the rest, so in each function args[0] is
// what follows the command. The result is the exit status of zvlab. Start, stop and reboot share
// one function and are passed by name.
int run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kHelp;
        return 0;
    }
    if (command == "--version") {
        std::cout << "zvlab " << ZV_VERSION << "\n";
        return 0;
    }
    if (command == "create") return create(args);
    if (command == "export") return export_store(args);
    if (command == "import") return import_store(args);
    if (command == "add") return add(args);
    if (command == "remove") return remove(args);
    if (command == "sim") return record("sim", args, lab::kSimEntries);
    if (command == "interface") return record("interface", args, lab::kInterfaceEntries);
    if (command == "product") return product(args);
    if (command == "status") return status(args);
    if (command == "log") return log(args);
    if (command == "settings") return settings(args);
    if (command == "mobile") return mobile(args);
    if (command == "web") return web(args);
    if (command == "list") return list(args);
    if (command == "start" || command == "stop" || command == "reboot") return lifecycle(command, args);
    if (command == "service") return service(args);
    if (command == "config") return config(args);
    if (command == "requests") return requests(args);
    if (command == "accept-key") return accept_key(args);
    if (command == "disconnect") return disconnect(args);
    if (command == "shell") return shell(args);
    return usage("unknown command: " + command);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before anything is created, so it holds for all files and directories made later and is
    // inherited by the programs zvlab starts, among them the openssl that writes the keys.
    umask(077);  // the lab's files are its owner's alone
    if (argc < 2) return usage("no command given");
    // Whatever fails says so and ends with 2, never with an abort.
    try {
        // With a command alone argc is 2, so the range from argv + 2 is empty and the function
        // gets no arguments.
        return run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& failure) {
        return fail(failure.what());
    } catch (...) {
        return fail("an unexpected failure");
    }
}
