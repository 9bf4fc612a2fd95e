// The lab as a network: commands run as its control host, the routers'
// mobile connections, and captures on their interfaces.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include "files.hpp"
#include "network.hpp"
#include "router_interfaces.hpp"
#include "spawn.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

constexpr char kCaptureToTerminal[] =
    "capture: standard output is a terminal; pipe it to a program that reads pcap, or redirect it to a file";

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (std::string& word : words) list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// Becomes `command` run as the control host: in the lab's network
// namespace (and user namespace, in a lab of an ordinary user), still
// reaching the service through its socket.
int enter_control_host(const Args& command) {
    std::string host;
    if (!ask_service(zv_lab_net_host, 0, 0, host)) return fail(host);
    std::vector<std::string> argv = {lab::lab_program("zvnet"), "enter", host, "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    execv(argv[0].c_str(), pointers(argv).data());
    return fail("cannot run " + argv[0] + ": " + std::strerror(errno));
}

}  // namespace

int run_as_control_host(const Args& args) {
    Args command = args;
    if (!command.empty() && command[0] == "--") command.erase(command.begin());
    if (command.empty()) return usage("run needs a command");
    return enter_control_host(command);
}

// The network is up when it is made: the router starts unless it was
// stopped by hand. With no service running, the service's start starts it,
// from the store; so does the next service when this one is gone before it
// answers, and the change, stored, is done.
int network_changed(int router) {
    if (!service_runs()) return 0;
    zv_reply reply;
    if (zv_call_running(zv_op_lab, router, zv_lab_net_refresh, 0, nullptr, &reply) == 0)
        return reply.result == 0 ? 0 : fail(reply.payload);
    static bool said = false;  // once for the routers of one command
    if (!std::exchange(said, true))
        note(std::string("the change is stored; ") + reply.payload +
             ", and the routers take it when the lab service is back");
    return 0;
}

int mobile(const Args& args) {
    if (args.size() != 2) return usage("mobile <id> <address>|down");
    const bool down = args[1] == "down";
    const auto address = lab::net::valid_address(args[1], 32);
    if (!down && !address) return usage("not an IPv4 address: " + args[1]);
    const Known known = known_router(args[0], "mobile");
    if (!known.router) return known.status;
    const auto root = open_root(known.router);
    if (!root) return 2;
    // Empty while the connection is down.
    if (const lab::Status written = root->replace_file(lab::kMobileState, down ? "" : *address + "\n", lab::Owner::lab);
        !written)
        return fail(written);
    return network_changed(known.router);
}

// The control host's end of a router's interface, which every frame
// crossing the interface crosses too; empty when the router has no such
// interface.
std::string peer_of(int router, const std::string& name) {
    if (name == lab::net::kManagement) return lab::net::management_peer(router);
    if (name == lab::net::kMobile) return lab::net::mobile_peer(router);
    auto store = open_store();
    if (!store) return "";
    const auto items = store->inventory();
    const auto links = store->links();
    if (!items || !links) return "";
    for (const lab::RouterInterface& made : lab::router_interfaces(router, *items, *links)) {
        if (made.name != name) continue;
        if (made.type) return lab::net::record_peer(router, *made.type);
        const lab::LinkEnd& end = made.links.front();  // a link's own has its link
        return lab::net::record_peer(router, lab::net::link_interface_type(end.link.id, end.side_b));
    }
    return "";
}

// Streams a capture as pcap: tcpdump on the control host's end of the
// router's interface, writing each packet as it comes. Never to a
// terminal: the packets are anyone's bytes, which a terminal would act on.
int capture(const Args& args) {
    if (args.size() < 2 || args.size() > 3) return usage("capture <id> <interface> [<filter>]");
    const int router = router_id(args[0]);
    if (!router) return 1;
    if (isatty(STDOUT_FILENO) == 1) return fail(kCaptureToTerminal);
    if (const int said = simulated_router(router, "capture")) return said;
    const std::string peer = peer_of(router, args[1]);
    if (peer.empty()) return fail("router " + args[0] + " has no interface " + args[1]);
    // Root of the control host stays root: it has no other user to drop to.
    Args command = {"env",     "LD_PRELOAD=" + lab::lab_program("router") + "/libzv_no_groups.so",
                    "tcpdump", "-Z",
                    "root",    "-U",
                    "-w",      "-",
                    "-i",      peer};
    // The filter reaches tcpdump as one argument, whatever it holds.
    if (args.size() == 3) command.insert(command.end(), {"--", args[2]});
    return enter_control_host(command);
}

}  // namespace zvlab
