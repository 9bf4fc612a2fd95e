#include "network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "settings.hpp"
#include "spawn.hpp"

namespace lab::net {
namespace {

constexpr int kHostReadyMs = 10000;

int memory_file(const std::string& text) {
    const int fd = memfd_create("zvnet", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Past every record's type and every link's, in 24 bits.
constexpr unsigned kManagementSlot = 0xfffffe, kMobileSlot = 0xffffff;

// The hardware address of a router's interface, the same each time it is
// made (`slot` tells the router's interfaces apart): a router that comes
// back after a stop or a reboot is then reached at once by peers whose
// neighbour entries still hold it, not only once those entries have aged
// out; and the lab knows it without asking the router.
std::string hardware_address(int router, unsigned slot) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:%02x:%02x:%02x:%02x:%02x", (router >> 8) & 0xff, router & 0xff,
                  (slot >> 16) & 0xff, (slot >> 8) & 0xff, slot & 0xff);
    return mac;
}

// The lines that make a veth pair: `name` in the namespace the batch runs
// in, `peer` in the control host's, up on both sides once the control host
// has its end up.
// A link's own interface has no address: root of the router gives it one.
std::string veth(const std::string& name, const std::string& peer, pid_t host, const std::string& address, int router,
                 unsigned slot) {
    const std::string mac = hardware_address(router, slot);
    return "link add " + name + " address " + mac + " type veth peer name " + peer + " netns " + std::to_string(host) +
           "\n" + (address.empty() ? "" : "address add " + address + " dev " + name + "\n") + "link set " + name +
           " up\n";
}

// The management bridge's filter (control_host_rules) for a router's port:
// what comes in passes only with the router's own hardware address, as
// IPv4 from its own address or as ARP that names them as the sender's.
// Made again whole each time it starts, in one transaction.
std::string port_rules(int router, const std::string& mac, const std::string& address) {
    const std::string chain = std::string("bridge lab ") + management_peer(router);
    const std::string rule = "add rule " + chain + " ";
    return "add chain " + chain + "\nflush chain " + chain + "\n" + rule + "ether saddr != " + mac + " drop\n" + rule +
           "arp htype 1 arp ptype ip arp hlen 6 arp plen 4 arp saddr ether " + mac + " arp saddr ip " + address +
           " accept\n" + rule + "ip saddr " + address + " accept\n" + rule + "drop\n" +
           "add element bridge lab ports { \"" + management_peer(router) + "\" : goto " + management_peer(router) +
           " }\n";
}

// Runs `command` in the control host `host`, or in the namespace open on
// `netns`, with `input` on its standard input (-1: none), `fds` ({its
// number, ours}) besides and its standard output on `output` (-1: none);
// fails with what it said on its standard error.
Status enter_and_run(pid_t host, const std::vector<std::string>& command, int netns, int input,
                     std::vector<std::pair<int, int>> fds, int output = -1) {
    const int errors = memory_file("");
    if (errors < 0) return Failure{std::string("cannot hold the network's commands: ") + std::strerror(errno)};
    std::vector<std::string> argv = {lab_program("zvnet"), "enter", std::to_string(host)};
    if (netns >= 0) argv.insert(argv.end(), {"--net", "3"});
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    if (netns >= 0) fds.emplace_back(3, netns);
    const auto spawned = spawn({.argv = argv,
                                .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                .in = input,
                                .out = output,
                                .err = errors,
                                .fds = fds});
    const int status = spawned ? wait_for(*spawned) : -1;
    const std::string said = read_all(errors);
    close(errors);
    if (!spawned) return Failure{spawned.why()};
    if (status != 0) return Failure{said};
    return {};
}

// Deletes what `script` names in the control host `host`, past what the
// kernel has deleted already.
void delete_in(pid_t host, const std::string& script) {
    const int input = memory_file(script);
    if (input < 0) return;
    (void)enter_and_run(host, {kIp, "-force", "-batch", "-"}, -1, input, {});
    close(input);
}

}  // namespace

constexpr char kManagementPeer[] = "m";  // and the router's id
std::string management_peer(int router) { return kManagementPeer + std::to_string(router); }
std::string record_peer(int router, int type) { return "v" + std::to_string(router) + "-" + std::to_string(type); }
std::string mobile_peer(int router) { return "w" + std::to_string(router); }

std::string control_host_script() {
    return std::string("link set lo up\n") +
           // Only 127.0.0.1 is its own: the rest of loopback space is the
           // management network's.
           "address del 127.0.0.1/8 dev lo\n"
           "address add 127.0.0.1/32 dev lo\n"
           "link add " +
           kBridge + " type bridge\n" + "address add " + kControlAddress + "/32 dev " + kBridge + "\n" + "link set " +
           kBridge + " up\n";
}

std::string control_host_rules() {
    // Each router's port of the management bridge has a chain of its own
    // (port_rules); a port that has none yet passes nothing. Ahead of the
    // bridge learning where a hardware address is.
    return std::string(
               "table bridge lab {\n"
               "  map ports { type ifname : verdict; }\n"
               "  chain management {\n"
               "    type filter hook prerouting priority filter; policy accept;\n"
               "    iifname vmap @ports\n"
               "    iifname \"") +
           kManagementPeer + "*\" drop\n  }\n}\n";
}

bool is_control_host(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream comm(proc + "/comm");
    std::string name;
    struct stat info {};
    return pid > 0 && std::getline(comm, name) && name == kHostName && stat(proc.c_str(), &info) == 0 &&
           info.st_uid == geteuid();
}

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "lo" || name == kManagement) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return std::isalpha(static_cast<unsigned char>(name[0]));
}

std::optional<std::string> valid_address(const std::string& address, int default_prefix) {
    const std::size_t slash = address.find('/');
    const std::string host = address.substr(0, slash);
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return std::nullopt;
    int prefix = default_prefix;
    if (slash != std::string::npos) {
        const std::string bits = address.substr(slash + 1);
        if (bits.empty() || bits.size() > 2 || !std::isdigit(static_cast<unsigned char>(bits[0])) ||
            (bits.size() == 2 && !std::isdigit(static_cast<unsigned char>(bits[1]))))
            return std::nullopt;
        prefix = std::stoi(bits);
        if (prefix > 32) return std::nullopt;
    }
    return host + "/" + std::to_string(prefix);
}

Network::~Network() {
    for (auto& [router, attached] : attached_) close(attached.netns);
    if (host_input_ >= 0) close(host_input_);
    if (user_ns_ >= 0) close(user_ns_);
}

Network::Network(PlanSource source, LinkSource link_source)
    : source_(std::move(source)), link_source_(std::move(link_source)) {}

Status Network::start_host() {
    if (host_ > 0 && kill(host_, 0) == 0) return {};
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return Failure{std::string("cannot make a pipe: ") + std::strerror(errno)};
    const auto spawned = spawn_ready({.argv = {lab_program("zvnet"), "host"},
                                      .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                      .in = input[0],
                                      .out = 2,
                                      .err = 2},
                                     kHostReadyMs);
    close(input[0]);
    if (!spawned) {
        close(input[1]);
        return Failure{"the control host did not start: " + spawned.why()};
    }
    if (host_input_ >= 0) close(host_input_);
    if (host_ > 0) waitpid(host_, nullptr, WNOHANG);
    host_ = *spawned;
    host_input_ = input[1];
    if (user_ns_ >= 0) close(user_ns_), user_ns_ = -1;
    if (geteuid() != 0) {
        user_ns_ = open(("/proc/" + std::to_string(host_) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
        if (user_ns_ < 0) return Failure{std::string("cannot open the lab's user namespace: ") + std::strerror(errno)};
    }
    return {};
}

Result<pid_t> Network::host() {
    std::lock_guard guard(mutex_);
    if (const Status started = start_host(); !started) return Failure{started.why()};
    return host_;
}

Result<int> Network::user_namespace() {
    std::lock_guard guard(mutex_);
    if (const Status started = start_host(); !started) return Failure{started.why()};
    return user_ns_;
}

Status Network::batch(const char* program, const std::string& script, int netns) {
    return feed({program, "-batch", "-"}, script, netns);
}

Status Network::feed(const std::vector<std::string>& command, const std::string& script, int netns) {
    const int input = memory_file(script);
    if (input < 0) return Failure{std::string("cannot hold the network's commands: ") + std::strerror(errno)};
    const Status ran = run_entered(command, netns, input);
    close(input);
    if (!ran) return Failure{"the network could not be made: " + ran.why()};
    return {};
}

Status Network::run_entered(const std::vector<std::string>& command, int netns, int input,
                            std::vector<std::pair<int, int>> fds) {
    return enter_and_run(host_, command, netns, input, std::move(fds));
}

Result<std::string> Network::show(const std::string& device, int netns) {
    const int output = memory_file("");
    if (output < 0) return Failure{std::string("cannot hold what the network shows: ") + std::strerror(errno)};
    const Status shown =
        enter_and_run(host_, {kIp, "-json", "-details", "link", "show", "dev", device}, netns, -1, {}, output);
    std::string text = read_all(output);
    close(output);
    if (!shown) return Failure{shown.why()};
    return text;
}

Status Network::make_records(int router, Attached& attached, const Plan& plan, std::string inside,
                             std::string outside) {
    const auto has = [](const std::vector<Interface>& list, const Interface& one) {
        return std::find(list.begin(), list.end(), one) != list.end();
    };
    // Only what changed is made again: an interface kept keeps its links.
    bool changed = false;
    for (const Interface& old : attached.interfaces)
        if (!has(plan.interfaces, old)) inside += "link del " + old.name + "\n", changed = true;
    std::string stale;
    for (const Interface& interface : plan.interfaces) {
        if (has(attached.interfaces, interface)) continue;
        const std::string peer = record_peer(router, interface.type);
        inside += veth(interface.name, peer, host_, interface.address, router, interface.type & 0xffffff);
        outside += "link set " + peer + " up\n";
        const bool replaced = std::any_of(attached.interfaces.begin(), attached.interfaces.end(),
                                          [&](const Interface& old) { return old.type == interface.type; });
        if (!replaced) stale += "link del " + peer + "\n";
        changed = true;
    }
    // An end of the router's last start that the kernel has not cleared yet
    // would keep its name from the new one (an end replaced now goes with
    // its interface inside).
    if (!stale.empty()) delete_in(host_, stale);
    attached.interfaces = plan.interfaces;
    // A link at an interface made again is made again with it.
    for (auto made = links_.begin(); made != links_.end();) {
        const bool remade = made->second.plan.link.a == router || made->second.plan.link.b == router;
        if (remade && changed) {
            disconnect(made->second);
            made = links_.erase(made);
        } else {
            ++made;
        }
    }
    if (!inside.empty())
        if (Status made = ip(inside, attached.netns); !made) return made;
    return outside.empty() ? Status() : ip(outside);
}

Status Network::attach(int router, int netns) {
    const Notice notice{*this, router};
    std::lock_guard guard(mutex_);
    if (const auto old = attached_.find(router); old != attached_.end()) close(old->second.netns);
    Attached& attached = attached_[router];
    attached =
        Attached{.netns = netns, .address = {}, .interfaces = {}, .mobile = std::nullopt, .generation = ++generations_};
    if (const Status started = start_host(); !started) return started;
    const std::optional<Plan> plan = source_ ? source_(router) : std::nullopt;
    if (!plan) return Failure{"router " + std::to_string(router) + " has no address in the store"};
    const std::string peer = management_peer(router);
    const std::string inside = std::string("address del 127.0.0.1/8 dev lo\naddress add 127.0.0.1/32 dev lo\n") +
                               veth(kManagement, peer, host_, plan->address, router, kManagementSlot) + "route add " +
                               kControlAddress + "/32 dev " + kManagement + "\n";
    // Routers on the bridge reach the control host, never each other, and
    // the management network believes nothing a router says about
    // addresses: its port passes only what it sends as itself, the bridge
    // knows its hardware address from the lab alone (and sends no frame
    // for another to a port), and so does the control host.
    const std::string host_address = plan->address.substr(0, plan->address.find('/'));
    const std::string mac = hardware_address(router, kManagementSlot);
    attached.address = host_address;
    const std::string outside = "link set " + peer + " master " + kBridge + "\nlink set " + peer +
                                " type bridge_slave isolated on learning off flood off\nlink set " + peer +
                                " up\nroute replace " + host_address + "/32 dev " + kBridge + "\nneigh replace " +
                                host_address + " dev " + kBridge + " lladdr " + mac + " nud permanent\n";
    if (Status filtered = feed({kNft, "-f", "-"}, port_rules(router, mac, host_address)); !filtered) return filtered;
    // With its records' interfaces, in one batch inside and one outside.
    if (Status made = make_records(router, attached, *plan, inside, outside); !made) return made;
    if (Status known = batch(kBridgeTool, "fdb replace " + mac + " dev " + peer + " master static\n"); !known)
        return known;
    if (Status linked = links_locked(); !linked) std::fprintf(stderr, "zvlabd: %s\n", linked.why().c_str());
    // The mobile connection comes back a while after the router does, as
    // the lab has it then.
    if (plan->mobile) {
        const unsigned generation = attached.generation;
        const long delay = LabSettings::current()[Key::mobile_up_delay];
        std::thread([this, router, generation, delay] {
            std::this_thread::sleep_for(std::chrono::seconds(delay));
            std::lock_guard later(mutex_);
            const auto found = attached_.find(router);
            if (found == attached_.end() || found->second.generation != generation) return;
            const std::optional<Plan> now = source_ ? source_(router) : std::nullopt;
            if (now && now->mobile != found->second.mobile) (void)mobile_locked(router, now->mobile);
        }).detach();
    }
    return {};
}

void Network::detach(int router) {
    notify(router, true);
    const Notice notice{*this, router};  // once its interfaces are gone
    std::string gone;
    pid_t host = -1;
    {
        std::lock_guard guard(mutex_);
        const auto found = attached_.find(router);
        if (found == attached_.end()) return;
        gone =
            "link del " + management_peer(router) + "\nneigh del " + found->second.address + " dev " + kBridge + "\n";
        if (found->second.mobile) gone += "link del " + mobile_peer(router) + "\n";
        for (const Interface& interface : found->second.interfaces)
            gone += "link del " + record_peer(router, interface.type) + "\n";
        close(found->second.netns);
        attached_.erase(found);
        if (Status linked = links_locked(); !linked) std::fprintf(stderr, "zvlabd: %s\n", linked.why().c_str());
        host = host_;
    }
    // Gone at once: the kernel takes a while to clear a namespace whose
    // processes ended, and would answer ping for it meanwhile. Outside the
    // lock, as each deletion waits for the kernel: routers that stop
    // together delete theirs together. The kernel may have deleted some.
    delete_in(host, gone);
}

Status Network::refresh(int router) {
    std::lock_guard guard(mutex_);
    const auto found = attached_.find(router);
    if (found == attached_.end()) return {};  // made when it starts
    const std::optional<Plan> plan = source_ ? source_(router) : std::nullopt;
    if (!plan) return Failure{"router " + std::to_string(router) + " has no address in the store"};
    if (Status made = make_records(router, found->second, *plan); !made) return made;
    const Status linked = links_locked();
    if (plan->mobile != found->second.mobile)
        if (Status mobile = mobile_locked(router, plan->mobile); !mobile) return mobile;
    return linked;
}

Status Network::mobile_locked(int router, const std::optional<std::string>& address) {
    const auto found = attached_.find(router);
    if (found == attached_.end()) return {};
    // Taken down first: a new address replaces the old one whole.
    if (found->second.mobile) (void)ip(std::string("link del ") + kMobile + "\n", found->second.netns);
    found->second.mobile = address;
    if (!address) return {};
    if (Status made = ip(veth(kMobile, mobile_peer(router), host_, *address, router, kMobileSlot), found->second.netns);
        !made)
        return made;
    return ip("link set " + mobile_peer(router) + " up\n");
}

}  // namespace lab::net
