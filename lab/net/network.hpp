// The simulated lab as a network. A control host (zvnet host) holds the
// lab's network namespace: the management bridge, on which each running
// router's management interface carries its store address, and which
// `zvlab run` puts a command in. For a lab of an ordinary user it also
// holds the lab's user namespace, beneath which every router's own are
// made, so that its root may make and move the routers' interfaces.
// Nothing of it is in the host's network namespace, and no namespace of
// the lab has a route out.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"
#include "status.hpp"
#include "store/store.hpp"

namespace lab::net {

inline constexpr char kIp[] = "/usr/sbin/ip";
inline constexpr char kTc[] = "/usr/sbin/tc";
inline constexpr char kBridgeTool[] = "/usr/sbin/bridge";
inline constexpr char kNft[] = "/usr/sbin/nft";
inline constexpr char kHostName[] = "zvnet-host";  // the control host's process name
// The control host's address on the management network: no router's
// (their ids start at 1, at 127.42.0.1).
inline constexpr char kControlAddress[] = "127.42.0.0";
inline constexpr char kBridge[] = "lab0";
inline constexpr char kManagement[] = "mgmt0";
inline constexpr char kMobile[] = "wwan0";

// What the control host sets up in its namespace, as `ip -batch` reads it,
// and the filter of its management bridge, as `nft -f` reads it.
std::string control_host_script();
std::string control_host_rules();
// Whether `pid` is a control host of this user's.
bool is_control_host(pid_t pid);

// A name a router's interface may have, and an address (with its prefix
// length, or without: then /24) it may carry; nothing else reaches `ip`.
bool valid_name(const std::string& name);
std::optional<std::string> valid_address(const std::string& address, int default_prefix);

struct Interface {
    std::string name, address;  // address with its prefix length
    int type;                   // of its record
    bool operator==(const Interface&) const = default;
};
// The highest record type whose interface is made.
inline constexpr int kMaxRecordType = 9999;

// The type of an interface that a link gives a router, when the link names
// none of its records' interfaces: past every record's.
inline int link_interface_type(int link, bool side_b) { return kMaxRecordType + 1 + 2 * link + (side_b ? 1 : 0); }

// zvnet listen, run inside a router: makes a listening socket on `address`
// at each of `ports` (the web interface's 80 and 443 alone) and sends them
// on its descriptor 4, or why it cannot; its exit status.
int make_listeners(const std::string& address, const std::vector<std::string>& ports);

// The control host's end of each of a router's interfaces, in the lab's
// namespace: every frame that crosses the one crosses the other.
std::string management_peer(int router);
std::string record_peer(int router, int type);
std::string mobile_peer(int router);

// What a router's network is made of, read from the lab when it starts or
// when its records change.
struct Plan {
    std::string address;                // on its management interface
    std::vector<Interface> interfaces;  // of its interface records
    std::optional<std::string> mobile;  // wwan0's address while the connection is up
};
using PlanSource = std::function<std::optional<Plan>(int router)>;

// A link as the control host makes it: between the control host's ends of
// its two interfaces (record_peer of each).
struct LinkPlan {
    Link link;
    std::string peer_a, peer_b;
    bool operator==(const LinkPlan&) const = default;
};
using LinkSource = std::function<std::vector<LinkPlan>()>;

// The control host and the networks of the routers that run, as the
// service keeps them.
class Network {
public:
    // The network of one service: `source` reads each router's plan,
    // `link_source` the lab's links.
    Network(PlanSource source, LinkSource link_source);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // The control host, started if it does not run: its pid.
    Result<pid_t> host();
    // A descriptor open on the lab's user namespace, to make routers in,
    // or -1 when the lab runs as root (its routers are made in the host's).
    Result<int> user_namespace();
    // A router has started: its network namespace is open on `netns`
    // (taken over); its interfaces are made after its plan.
    Status attach(int router, int netns);
    void detach(int router);  // it stopped: its interfaces went with it
    // Its records, links or mobile connection changed: what changed is
    // made again from its plan and the lab's links.
    Status refresh(int router);

    // Which start of the router's it is while it runs (each start has a
    // number of its own), or 0 while it does not.
    unsigned started(int router);
    // Listening TCP sockets on `address`, one for each of `ports`, made
    // inside the running router (so that the router's own root holds the
    // right to its low ports), for a program outside it to serve on;
    // `start` says which start of the router's they belong to, and is 0,
    // with no sockets, when it does not run.
    struct Listeners {
        unsigned start = 0;
        std::vector<Fd> sockets;
    };
    Result<Listeners> listen(int router, const std::string& address, const std::vector<int>& ports);
    // Called with a router's id after it started or stopped, and just
    // before a stopped router's interfaces go (`stopping`), outside the
    // network's lock; none: no one is told. Replacing it waits for a call
    // in progress.
    using Watcher = std::function<void(int router, bool stopping)>;
    void watch(Watcher watcher);

private:
    struct Attached {
        int netns = -1;
        std::string address;                // on its management interface, without the prefix length
        std::vector<Interface> interfaces;  // made from its records
        std::optional<std::string> mobile;  // wwan0's address while it is up
        unsigned generation = 0;            // of its start, for the mobile connection's return
    };
    Status mobile_locked(int router, const std::optional<std::string>& address);
    Status start_host();
    Status ip(const std::string& script, int netns = -1) { return batch(kIp, script, netns); }
    // Makes the interfaces of its records that changed, after `inside`
    // (run in its namespace) and `outside` (in the control host).
    Status make_records(int router, Attached& attached, const Plan& plan, std::string inside = "",
                        std::string outside = "");
    // Tells the watcher when it goes, once the network's lock is let go.
    struct Notice {
        Network& network;
        int router;
        ~Notice() { network.notify(router, false); }
    };
    void notify(int router, bool stopping);
    // Runs a batch of `program` (ip, tc or bridge) in the control host, or in the
    // namespace open on `netns`.
    Status batch(const char* program, const std::string& script, int netns = -1);
    // Runs `command` so, with `script` on its standard input.
    Status feed(const std::vector<std::string>& command, const std::string& script, int netns = -1);
    // Runs `command` so, with `input` on its standard input (-1: none) and
    // `fds` ({its number, ours}) besides; fails with what it said on its
    // standard error.
    Status run_entered(const std::vector<std::string>& command, int netns, int input,
                       std::vector<std::pair<int, int>> fds = {});
    // What `ip -json -details link show` says of `device` there.
    Result<std::string> show(const std::string& device, int netns);

    // A link the control host has made: a bridge of its own, or a frame
    // mover for an impaired link; tbf on both ends for its rate.
    struct Made {
        LinkPlan plan;
        pid_t mover = -1;
        int mover_input = -1;  // the mover ends when this closes
    };
    // Makes every link as the lab has it now: a link whose two ends exist
    // and that is up is made, and carries frames once this returns; at the
    // ends of any other, carrier goes. Fails with the first link that could
    // not be made, or that carries nothing by a deadline.
    Status links_locked();
    Status await_carrier(const Made& made);
    bool has_end(int router, const std::string& peer) const;
    Status connect(Made& made);
    void disconnect(Made& made);

    std::mutex mutex_;
    PlanSource source_;
    pid_t host_ = -1;
    int host_input_ = -1;  // its standard input: it ends when this closes
    int user_ns_ = -1;
    std::map<int, Attached> attached_;
    LinkSource link_source_;
    std::map<int, Made> links_;  // by link id
    unsigned generations_ = 0;
    std::mutex watch_mutex_;
    Watcher watcher_;
};

}  // namespace lab::net
