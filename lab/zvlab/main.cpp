// zvlab: set up and look after the simulated lab that the stand-in
// libraries serve: its store of access settings and inventory, and the
// simulated routers' own directories. Each command is a row of one table,
// which both runs it and says what it does in the help.
#include <sys/stat.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "zvlab.hpp"

namespace zvlab {
namespace {

// Declared ahead because the table below points to help, and help in turn walks the table.
int help(const Args& args);
// Reads nothing of the lab, which is why run() can call it before checking whose lab it is.
int version(const Args&) {
    std::cout << "zvlab " << ZV_VERSION << "\n";
    return 0;
}

// A row with no usage runs a command shown by the row above it (stop,
// with start); a row that runs nothing shows another form of the command
// above it (a real router's add).
struct Command {
    // Compared whole and with case, so "Start" is no command. A name may stand in several rows, as
    // link does, as long as one of them has a function to run.
    const char* name;
    // Null keeps the row out of the help. A usage of more than one line brings the indentation of
    // its later lines with it, because help() indents just the first.
    const char* usage;  // as the help shows it
    // May be null only where usage is null too. Otherwise every line, the last included, has to
    // end in a newline, because help() advances by newlines.
    const char* says;   // what the help says of it, whole lines
    // Gets the arguments after the command's name, and what it returns becomes the exit status.
    // Null marks a row that is for the help alone; run() passes over it.
    int (*run)(const Args& args);
};

constexpr Command kCommands[] = {
    {"create", "create [--store postgresql://<host>[:<port>]/<database>[?<parameters>]]",
     "Create the lab directory and its store. Safe to repeat. With --store,\n"
     "the store is that database on a PostgreSQL server, which the labs of\n"
     "several control hosts share (lab.conf keeps it as its store line);\n"
     "the password comes from ~/.pgpass or a service file, never from the\n"
     "location. Each router is simulated by the lab that added it, and\n"
     "requests for it on another host say which host that is.\n",
     create},
    {"add",
     "add <id> [--address <ip>] [--port <port>] [--user <user>]\n"
     "           [--password-stdin] [--protocol <protocol>]",
     "Add a simulated router, or set one up anew: its root directory and its\n"
     "access settings, which also become the defaults it is reset to. The\n"
     "address defaults to 127.42.<id / 256>.<id % 256>, the port to 22, the\n"
     "user to admin, the protocol to sim. The password is read from the first\n"
     "line of standard input with --password-stdin, else made up at random;\n"
     "zv_remoteinfo -s shows it. Ids run from 1 to 65535 for every command,\n"
     "and every command but add takes only a router the lab has.\n",
     add},
    {"add",
     "add <id> --real --address <host> [--port <port>] [--user <user>]\n"
     "           [--password-stdin] [--protocol <protocol>]",
     "Add a real router, reached over SSH at a name or an address: no\n"
     "simulated root. The port defaults to 22, the user to admin; without\n"
     "--password-stdin it has no password, for a router reached by key\n"
     "alone. The protocol (ssh unless given) is what the tools read: it\n"
     "picks http or https for uploads. Its first connection records its\n"
     "host key in the lab's known_hosts; a key that changes later fails\n"
     "every request until it is accepted. The commands that act on simulated\n"
     "routers alone (start, shell, web, link, ...) refuse it.\n",
     nullptr},
    {"add", "add <id> --replay <file> [--cycle] [--miss-fails] [--password-stdin]",
     "Add a router that answers every request from a recording (see record),\n"
     "with the settings and records it had then: no root, no process. Each\n"
     "request gets the answer recorded for the same request name and text;\n"
     "the n-th such request the n-th answer, past the last the last again\n"
     "(with --cycle: the first again, and on). A request it lacks gets \"router\n"
     "<id> has no recorded answer for: <request>\", a refusal (with\n"
     "--miss-fails: no answer). A recording holds no password: give one on\n"
     "standard input for the lookups that show it.\n",
     nullptr},
    {"accept-key", "accept-key <id>", "Accept the host key a real router shows now, as after a reflash.\n", accept_key},
    {"disconnect", "disconnect <id>", "Close a real router's session; its next request connects afresh.\n", disconnect},
    {"record", "record start <id> [--to <file>] | record stop <id>",
     "Record every request that reaches the router, of every tool, and its\n"
     "answer, to a file of JSON lines (default: recording-<id>.jsonl here):\n"
     "its head holds the router's settings but its password, and its records.\n"
     "A password is never written. A replayed router records its misses alone.\n",
     record},
    {"replay", "replay show <file>",
     "List what a recording holds: each request and how many answers it has,\n"
     "and the misses of the routers that replay it so far.\n",
     replay},
    {"shell", "shell <id>",
     "An interactive shell in a simulated router, on this terminal, as\n"
     "isolated as every request; zvlab ends with the shell's status.\n",
     shell},
    {"remove", "remove <id>",
     "Stop a router and remove it: its settings, its inventory records and\n"
     "its root.\n",
     remove},
    {"start", "start|stop <id>",
     "Start or stop a simulated router. Stopping ends every process of it;\n"
     "a stopped router refuses requests until it is started, and stays\n"
     "stopped when the service starts again. The others start with the\n"
     "service, and as they are added or linked while it runs.\n",
     start},
    {"stop", nullptr, nullptr, stop},
    {"reboot", "reboot <id> [--down <seconds>]",
     "Stop the router; for the down time (default: the setting\n"
     "reboot_down_time) its requests get \"router <id> is rebooting (N s\n"
     "left)\"; then it is back with an empty /tmp and its /etc and /var as\n"
     "they were.\n",
     reboot},
    {"service", "service start|stop|status",
     "Start the lab service, stop it (and every router with it), or say\n"
     "whether it runs (status 3 when it does not).\n",
     service},
    {"config", "config [<name> [<value>]]", "Show the lab's settings, or one, or set one.\n", config},
    {"requests", "requests [--follow]",
     "Show the request log: the time, the router, the request, its command\n"
     "or value (never a password), its result and how long it took.\n",
     requests},
    {"sim", "sim <id> <position> [<entry>...]",
     "Store the router's SIM record at a position: up to 6 entries, the ones\n"
     "left out are null, and an entry written \\N is null.\n",
     sim},
    {"interface", "interface <id> <type> [<entry>...]",
     "Store the router's interface record of a type: up to 4 entries, as for\n"
     "sim: its name, its IPv4 address (/24 unless a prefix length is given)\n"
     "and its kind (lan, wan or mobile), which become the running router's\n"
     "interface, and a fourth for the lookups. What the router cannot take is\n"
     "refused with why: import and topology apply check alike.\n",
     interface},
    {"product", "product <id> <product>", "Store the router's product.\n", product},
    {"status", "status <id> <category>",
     "Print a status category of the router as zv_status does: what the\n"
     "router's own status program answers.\n",
     status},
    {"status", "status <id> <category> <name> <value>",
     "Set one entry of a status category of the router, which its status\n"
     "command then shows as \"<name>: <value>\". The State and IP of ppp\n"
     "are read from its wwan0: mobile sets them.\n",
     nullptr},
    {"settings", "settings <id> [--profile <profile>] [<function> <line>...]",
     "Append lines (KEY=value) to the router's settings file of a function:\n"
     "/etc/settings.<function>, or /etc/<profile>/settings.<function>.\n"
     "Without a function, list the functions that have a settings file.\n",
     settings},
    {"mobile", "mobile <id> <address>|down",
     "Bring the router's mobile connection up, its wwan0 with that address,\n"
     "or take it down; its status ppp reads the interface. A reboot takes it\n"
     "down, and it comes back mobile_up_delay seconds after the router.\n",
     mobile},
    {"run", "run [--] <command> [<argument>...]",
     "Run a command as the lab's control host: in the lab's network, where\n"
     "each running router is a host at its address (zv_remoteinfo -i) on\n"
     "the management network, and answers ping only while it is up; the\n"
     "tools still reach the lab service. Ends with the command's status.\n",
     run_as_control_host},
    {"capture", "capture <id> <interface> [<filter>]",
     "Capture what crosses a router's interface (mgmt0, wwan0, or one of its\n"
     "interface records'), as tcpdump filters it, and write it as pcap to\n"
     "standard output (a pipe or a file, never a terminal) as it comes,\n"
     "until ended: for Wireshark.\n",
     capture},
    {"link",
     "link add <a>[:<iface>] <b>[:<iface>] [--delay <ms>] [--jitter <ms>]\n"
     "           [--loss <percent>] [--rate <kbit>]",
     "Link an interface of router a with one of router b: of an interface\n"
     "record, or one the link gives the router (the first free ethN when\n"
     "none is named), plain interfaces that root inside may address as it\n"
     "likes. Delay, jitter and loss hold for each direction (a ping's round\n"
     "trip gains twice the delay), rate caps each direction. Links are kept\n"
     "in the store and come back with their routers; while a router is\n"
     "down, the other end has no carrier.\n",
     link},
    {"link", "link set <a>[:<iface>] <b>[:<iface>] [the options of add]",
     "Change a link's impairment; options not given keep their values.\n", nullptr},
    {"link", "link down|up|remove <a>[:<iface>] <b>[:<iface>]",
     "Take a link down (no carrier at either end), bring it up, or remove it.\n", nullptr},
    {"link", "link list [--json]", "List the links, with their state and impairment.\n", nullptr},
    {"topology", "topology export | topology apply [--replace] <file>",
     "Write the lab's topology as JSON: its simulated routers, their\n"
     "interface records and the links. apply checks such a file whole,\n"
     "adds what the lab lacks and names what differs, which --replace\n"
     "replaces: export, remove, apply gives the same lab.\n",
     topology},
    {"web", "web start|stop <id>",
     "Start or stop the router's web interface: HTTP on its address, port\n"
     "80, and for a router whose protocol is ssh also HTTPS on port 443 with\n"
     "a certificate of the lab's own authority, $ZV_LAB_DIR/ca/ca.crt\n"
     "(curl trusts it with CURL_CA_BUNDLE=$ZV_LAB_DIR/ca/ca.crt). Uploads to\n"
     "/restore_exec.cgi and /update_exec.cgi need the user and password the\n"
     "router was added with (whatever zv_remotechange makes the lab believe\n"
     "since) and land in its /var/data/restore_exec.upload and\n"
     "update_exec.upload. It listens inside the router, reached from run,\n"
     "while the router runs (start starts the router too), and in a lab of\n"
     "root also on the host's loopback.\n"
     "The settings web_upload_limit, web_header_time and web_body_time bound\n"
     "an upload's size (a larger one gets 413) and the time a client has.\n",
     web},
    {"log", "log <id> slog|rlog|dmesg <line>...",
     "Append lines to the log that the router's slog, rlog or dmesg shows.\n", log},
    {"export", "export [--passwords]",
     "Print the store as one JSON document: every router, its settings,\n"
     "defaults and host, and every record; passwords only with --passwords.\n",
     export_store},
    {"import", "import",
     "Store the routers and records of such a document, read from standard\n"
     "input; a router without a password in it keeps the one it has.\n",
     import_store},
    {"list", "list [--ids | --json]",
     "Show every router (passwords are not shown), its state in the lab\n"
     "service if that runs, and every record. With --ids, only the routers'\n"
     "ids, one a line; with --json, all of it as one JSON document, for\n"
     "scripts (zvlab(1) describes its fields).\n",
     list},
    {"dashboard", "dashboard [--listen <address>:<port>]",
     "Serve a page of the lab, live, for its owner: the routers and their\n"
     "state, the links as a graph, each router's page with the buttons of\n"
     "its kind (start, stop, reboot and links; a real router's disconnect\n"
     "and accept-key), and the request log. It listens on a free port of\n"
     "127.0.0.1 unless told where, and prints the URL to open, which carries\n"
     "its login token; it runs until it is ended.\n",
     dashboard},
    {"--version", "--version", "Show the version.\n", version},
    {"--help", "--help", "Show this text.\n", help},
    {"-h", nullptr, nullptr, help},
    {"help", nullptr, nullptr, help},
};

// Printed before the command list. It ends with one newline, and help() adds the blank line that
// follows.
constexpr char kAbout[] =
    "usage: zvlab <command> [<argument>...]\n"
    "\n"
    "Sets up the simulated lab that the zv_ tools reach through the stand-in\n"
    "libraries. The lab lives in one directory, $ZV_LAB_DIR; it holds the store\n"
    "lab.db (access settings and inventory, readable by its owner only), its\n"
    "settings lab.conf, the request log requests.log, and routers/<id>/, each\n"
    "simulated router's own /etc and /var. The default lab is /var/lib/zarvel,\n"
    "with its settings in /etc/zarvel and its request log in /var/log/zarvel\n"
    "(or /var/zarvel/lab, when a lab made before is there and no other).\n"
    "The lab service, zvlabd, serves the libraries and runs the routers; the\n"
    "first request starts it.\n";

constexpr char kClosing[] =
    "Every change to a router's files is whole (a reader finds the old file or\n"
    "the new one) and made under the lab's lock, so zvlab commands run at once\n"
    "lose nothing; an add that fails leaves nothing behind.\n"
    "\n"
    "Exit status: 0 done, 1 wrong command line, 2 the lab could not do it (a\n"
    "store that cannot be read or written among it, a full disk: the message\n"
    "names the file and why). A change stored as the lab service went away is\n"
    "done: 0, saying so, for the next service takes it from the store.\n";

// Builds the text from the table, so a command's help changes with its row and needs no edit here.
// Its arguments are ignored: "help link" prints the whole text.
int help(const Args&) {
    std::cout << kAbout << "\nCommands:\n";
    for (const Command& command : kCommands) {
        // This also guards the loop below: these rows have a null says, and a string_view must not
        // be made from a null pointer.
        if (!command.usage) continue;
        std::cout << "  " << command.usage << "\n";
        // Prints says line by line, so each gets the same indentation and the table's texts need
        // none of their own. The view shrinks from the front until it is empty; the literal itself
        // is untouched.
        for (std::string_view says = command.says; !says.empty();) {
            // The position just past the newline, so the line is printed with it. For "Show the
            // version.\n" the newline is at 17 and end is 18, the whole text. In a text without a
            // last newline, npos + 1 would wrap to 0 and the loop would never advance.
            const std::size_t end = says.find('\n') + 1;
            std::cout << "      " << says.substr(0, end);
            says.remove_prefix(end);
        }
    }
    std::cout << "\n" << kClosing;
    return 0;
}

// Text with each line but the first indented as well.
void indented(std::string_view text, std::string_view indent) {
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
        std::cout << text.substr(0, end + 1) << indent;
    std::cout << text;
}

bool asks_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Whether a row's usage has `word` as the word after the command's name in
// one of its forms (link add, record stop, service status).
bool has_subcommand(std::string_view usage, std::string_view word) {
    const std::string_view name = usage.substr(0, usage.find(' '));
    for (std::size_t at = 0; at != std::string_view::npos;) {
        const std::size_t next = usage.find(" | ", at);
        std::string_view form = usage.substr(at, next == std::string_view::npos ? next : next - at);
        at = next == std::string_view::npos ? next : next + 3;
        if (!form.starts_with(name) || form.size() <= name.size() || form[name.size()] != ' ') continue;
        form.remove_prefix(name.size() + 1);
        if (form.empty() || form[0] < 'a' || form[0] > 'z') continue;  // <id>, [--]: operands
        for (std::string_view words = form.substr(0, form.find(' ')); !words.empty();) {
            const std::size_t bar = words.find('|');
            if (words.substr(0, bar) == word) return true;
            words.remove_prefix(bar == std::string_view::npos ? words.size() : bar + 1);
        }
    }
    return false;
}

// The help of one command (or one form of it, `subcommand`): its usage
// lines and what each says, from the rows that show it. Nothing shown when
// no row has that subcommand.
bool command_help(const std::string& name, const std::string& subcommand) {
    std::vector<const Command*> shown;
    const Command* above = nullptr;
    for (const Command& command : kCommands) {
        if (command.usage) above = &command;
        if (name != command.name || !above) continue;
        if (!subcommand.empty() && !has_subcommand(above->usage, subcommand)) continue;
        if (shown.empty() || shown.back() != above) shown.push_back(above);
    }
    if (shown.empty()) return false;
    // Continued usage lines are indented for "  " in the whole help.
    constexpr std::string_view kLead = "usage: zvlab ", kOr = "       zvlab ", kMore = "           ";
    for (const Command* command : shown) {
        std::cout << (command == shown.front() ? kLead : kOr);
        indented(command->usage, kMore);
        std::cout << "\n";
    }
    for (const Command* command : shown) std::cout << "\n" << command->says;
    return true;
}

int run(const std::string& name, const Args& args) {
    for (const Command& command : kCommands)
        if (command.run && name == command.name) {
            // -h or --help right after the command, or after its subcommand:
            // that command's help, and nothing done. Anywhere else it is an
            // argument as any other (a log line, a command to run).
            if (!args.empty() && asks_help(args[0]) && command_help(name, "")) return 0;
            if (args.size() > 1 && asks_help(args[1]) && command_help(name, args[0])) return 0;
            if (command.run == help || command.run == version) return command.run(args);
            // A lab serves its owner alone, root too; nothing else may stand
            // where the lab keeps its own.
            if (const lab::Status usable = layout().usable(); !usable) return fail(usable);
            tidy_lab();
            return command.run(args);
        }
    return usage("unknown command: " + name);
}

}  // namespace
}  // namespace zvlab

// Turns the command line into a name and arguments, and run()'s result into the exit status. The
// name is split off here, so args[0] in a command is its first argument.
int main(int argc, char** argv) {
    // Set before anything can create a file. It takes the group's and others' bits from whatever
    // mode is asked for: 0666 becomes 0600 and 0777 becomes 0700. Processes started from here
    // inherit it.
    umask(077);  // the lab's files are its owner's alone
    // Must come before argv[1] and argv + 2 are used: with fewer than two entries, the range of
    // arguments below would begin past its end.
    if (argc < 2) return zvlab::usage("no command given");
    // Whatever fails says so and ends with 2, never with an abort.
    try {
        // Copies the arguments into strings. For "zvlab list" argc is 2, so both ends of the range
        // are equal and the command gets empty Args.
        return zvlab::run(argv[1], zvlab::Args(argv + 2, argv + argc));
    } catch (const std::exception& failure) {
        // Caught by reference, so what() is that of the exception thrown, such as a filesystem
        // error with its path, and not of a sliced copy. Locals of the commands have been
        // destroyed by now, as the exception passed through them.
        return zvlab::fail(failure.what());
    } catch (...) {
        // For a thrown value that is not a std::exception. It has no text to show, so the message
        // can only be a general one.
        return zvlab::fail("an unexpected failure");
    }
}
