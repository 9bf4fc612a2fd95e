#include "dashboard.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "access.hpp"
#include "events.hpp"
#include "layout.hpp"
#include "server.hpp"

namespace dashboard {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;

// The header a page's changes carry the token in: another site's page
// cannot set it without asking first, which is never granted.
constexpr char kTokenHeader[] = "X-Dashboard-Token";
// What the page's own index.html holds in place of the action token.
constexpr char kTokenMark[] = "{{token}}";
// The page's files.
const std::vector<std::string> kAssets = {"index.html",  "dashboard.css", "dashboard.js", "api.js",
                                          "dom.js",      "lab.js",        "store.js",     "overview.js",
                                          "topology.js", "router.js",     "requests.js"};
// A file's type by its name's end: the scripts are modules, which a
// browser runs only when served as JavaScript.
const char* type_of(const std::string& name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    return "text/javascript; charset=utf-8";
}
// How long a page's events may wait before a comment keeps its stream alive.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// The most requests one answer of the log holds.
constexpr std::size_t kMostRequests = 500;
// Event streams open at once: each holds a worker for as long as it lasts.
constexpr int kMostStreams = 16;
constexpr char kNotTheOwner[] = "Refused: this dashboard serves the lab's owner alone.\n";
constexpr char kLoopbackAlone[] =
    "the dashboard listens on loopback alone (127.0.0.0/8, [::1]): reach it from elsewhere through ssh -L";

// Nothing of the page runs but its own files, nothing of it may be framed,
// and nothing of it is kept by the browser.
void guard(Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    // The login URL has the token in its query, so the browser must not pass that URL on as a
    // referrer.
    res.set_header("Referrer-Policy", "no-referrer");
    // The index page has the token written into it, and a stored copy would keep it on disk.
    res.set_header("Cache-Control", "no-store");
}

// Text that is not valid UTF-8 gets replacement characters; with the default handler dump would
// throw on it, and command output or log text may hold such bytes.
void answer_json(Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

class Dashboard {
public:
    Dashboard(const Options& options, int port)
        : options_(options), port_(port), events_(lab::LabLayout::current().request_log()) {}

    bool load_assets(std::string& why) {
        for (const std::string& name : kAssets) {
            std::ifstream in(options_.assets + "/" + name, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (!in) return why = "cannot read the dashboard's " + options_.assets + "/" + name, false;
            assets_[name] = text.str();
        }
        std::string& page = assets_["index.html"];
        if (const std::size_t mark = page.find(kTokenMark); mark != std::string::npos)
            page.replace(mark, sizeof kTokenMark - 1, secrets_.action);
        return true;
    }
    const std::string& login() const { return secrets_.login; }

    void routes(web::WebServer& server) {
        // The owner's own processes alone: a browser sends the cookie to
        // every port of the host, another user's pages among them.
        server.admit_only([owner = geteuid()](const web::Peer& peer) { return peer.uid == owner; }, kNotTheOwner);
        server.set_pre_routing_handler([this](const Request& req, Response& res) { return admit(req, res); });
        server.Get("/", [this](const Request& req, Response& res) { index(req, res); });
        server.Get("/assets/([a-z.]+)", [this](const Request& req, Response& res) { asset(req, res); });
        server.Get("/api/lab",
                   [this](const Request&, Response& res) { res.set_content(events_.overview(), "application/json"); });
        server.Get("/api/router/([0-9]{1,5})", [](const Request& req, Response& res) {
            const Json page = router_page(std::stoi(req.matches[1]));
            if (page.is_null()) return answer_json(res, {{"error", "no such router"}}, 404);
            answer_json(res, page);
        });
        server.Get("/api/requests", [this](const Request& req, Response& res) {
            const std::string router = req.get_param_value("router");
            const int id =
                router.empty() || router.size() > 5 || router.find_first_not_of("0123456789") != std::string::npos
                    ? 0
                    : std::stoi(router);
            answer_json(res, events_.recent(id, req.get_param_value("request"), kMostRequests));
        });
        server.Get("/events", [this, &server](const Request&, Response& res) {
            stream(server, res, events_.subscribe(),
                   [this](const auto& subscriber) { events_.unsubscribe(subscriber); });
        });
        server.Get("/events/router/([0-9]{1,5})", [this, &server](const Request& req, Response& res) {
            const int router = std::stoi(req.matches[1]);
            stream(server, res, events_.subscribe_router(router),
                   [this, router](const auto& subscriber) { events_.unsubscribe_router(router, subscriber); });
        });
        server.Post("/api/action", [this](const Request& req, Response& res) { act(req, res); });
    }

private:
    // Every request shows the login token or the session first; one that
    // changes the lab (any but GET and HEAD) shows the action token in its
    // header and comes from this page's own origin.
    web::WebServer::HandlerResponse admit(const Request& req, Response& res) const {
        guard(res);
        const bool changes = req.method != "GET" && req.method != "HEAD";
        const std::string cookie = req.get_header_value("Cookie"), query = req.get_param_value("token"),
                          header = req.get_header_value(kTokenHeader), origin = req.get_header_value("Origin"),
                          site = req.get_header_value("Sec-Fetch-Site"), host = req.get_header_value("Host");
        const Verdict verdict = judge({cookie, query, header, origin, site, host}, secrets_, port_, changes);
        if (verdict == Verdict::allowed) return web::WebServer::HandlerResponse::Unhandled;
        res.status = verdict == Verdict::no_token ? 401 : 403;
        res.set_content(verdict == Verdict::no_token     ? "Open the dashboard at the URL zvlab dashboard printed.\n"
                        : verdict == Verdict::cross_site ? "Refused: asked from another site.\n"
                                                         : "Refused: not the dashboard's token.\n",
                        "text/plain");
        return web::WebServer::HandlerResponse::Handled;
    }

    // The URL with the login token sets the session's cookie and sends the
    // browser on to the page, so that the token leaves the address bar and
    // its history.
    void index(const Request& req, Response& res) const {
        if (req.has_param("token")) {
            res.set_header("Set-Cookie", cookie_header(port_, secrets_.session));
            res.set_redirect("/", 303);
            return;
        }
        res.set_content(assets_.at("index.html"), type_of("index.html"));
    }

    void asset(const Request& req, Response& res) const {
        const auto found = assets_.find(req.matches[1]);
        if (found == assets_.end() || found->first == "index.html") {
            res.status = 404;
            return res.set_content("No such file.\n", "text/plain");
        }
        res.set_content(found->second, type_of(found->first));
    }

    using Unsubscribe = std::function<void(const std::shared_ptr<Subscriber>&)>;
    void stream(web::WebServer& server, Response& res, std::shared_ptr<Subscriber> subscriber,
                Unsubscribe unsubscribe) {
        if (++streams_ > kMostStreams) {
            --streams_;
            unsubscribe(subscriber);
            res.status = 503;
            return res.set_content("Too many event streams at once.\n", "text/plain");
        }
        server.stream_begins();
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [subscriber](std::size_t, httplib::DataSink& sink) {
                bool gone = false;
                std::string out = subscriber->next(kKeepAlive, gone);
                if (gone) return false;
                if (out.empty()) out = ": still here\n\n";
                return sink.write(out.data(), out.size());
            },
            [this, subscriber, unsubscribe](bool) {
                unsubscribe(subscriber);
                --streams_;
            });
    }

    void act(const Request& req, Response& res) {
        // With exceptions off, a body that is not JSON gives a discarded value. That is not an
        // object, so command_of refuses it and the page gets a 400.
        const Json body = Json::parse(req.body, nullptr, false);
        std::string why;
        const auto args = command_of(body, why);
        if (!args) return answer_json(res, {{"error", why}}, 400);
        std::string said;
        const int status = options_.zvlab(*args, said);
        // Wakes the watcher so that the command's effect shows without waiting for its next tick.
        events_.look_now();
        std::string shown = "zvlab";
        for (const std::string& arg : *args) shown += " " + arg;
        // A command that ran and failed is still answered with HTTP 200; the page has to read
        // status for its outcome. The joined text is only for show, as zvlab was given the
        // arguments one by one.
        answer_json(res, {{"command", shown}, {"status", status}, {"said", said}});
    }

    // The zvlab command a page's button asks for, its every part checked.
    static std::optional<std::vector<std::string>> command_of(const Json& body, std::string& why) {
        const auto number = [&](const char* key, int low, int high) -> std::optional<int> {
            if (!body.contains(key) || !body[key].is_number_integer()) return std::nullopt;
            const auto value = body[key].get<long long>();
            return value >= low && value <= high ? std::optional(static_cast<int>(value)) : std::nullopt;
        };
        const auto end = [&](const char* key) -> std::optional<std::string> {
            if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
            const std::string text = body[key];
            const std::size_t colon = text.find(':');
            const std::string id = text.substr(0, colon),
                              iface = colon == std::string::npos ? "x" : text.substr(colon + 1);
            const bool fits =
                !id.empty() && id.size() <= 5 && id.find_first_not_of("0123456789") == std::string::npos &&
                !iface.empty() && iface.size() <= 15 &&
                iface.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
                    std::string::npos;
            return fits ? std::optional(text) : std::nullopt;
        };
        const std::string command = body.is_object() && body.contains("command") && body["command"].is_string()
                                        ? body["command"].get<std::string>()
                                        : "";
        // A simulated router's life, and a real router's session and host key.
        if (command == "start" || command == "stop" || command == "reboot" || command == "disconnect" ||
            command == "accept-key") {
            const auto router = number("router", 1, 65535);
            if (!router) return why = "a router id from 1 to 65535 is needed", std::nullopt;
            std::vector<std::string> args = {command, std::to_string(*router)};
            if (command == "reboot" && body.contains("down")) {
                const auto down = number("down", 0, 3600);
                if (!down) return why = "the down time is seconds from 0 to 3600", std::nullopt;
                args.insert(args.end(), {"--down", std::to_string(*down)});
            }
            return args;
        }
        if (command == "link-down" || command == "link-up") {
            const auto a = end("a"), b = end("b");
            if (!a || !b) return why = "a link is named by its ends, <id>[:<interface>]", std::nullopt;
            return std::vector<std::string>{"link", command.substr(5), *a, *b};
        }
        return why = "not a command of the dashboard: " + command, std::nullopt;
    }

    const Options& options_;
    int port_;
    Secrets secrets_;
    Events events_;
    std::atomic<int> streams_ = 0;
    std::map<std::string, std::string> assets_;
};

// Whether `address` is one of loopback's, written as an address: a name
// could stand for any.
bool loopback(const std::string& address) {
    in_addr four{};
    in6_addr six{};
    if (inet_pton(AF_INET, address.c_str(), &four) == 1) return (ntohl(four.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, address.c_str(), &six) == 1 && IN6_IS_ADDR_LOOPBACK(&six);
}

std::string url_of(const std::string& address, int port, const std::string& token) {
    // An IPv6 address has colons of its own and needs brackets, or the port could not be told from
    // it.
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return "http://" + host + ":" + std::to_string(port) + "/?token=" + token;
}

}  // namespace

bool serve(const Options& options, std::string& why) {
    // The page's requests are small and quick: headers and bodies get a
    // few seconds; an events stream is let go of its limit.
    web::WebServer server(web::Limits{
        .upload_bytes = 64 << 10, .header_time = std::chrono::seconds(10), .body_time = std::chrono::seconds(10)});
    server.set_socket_options(web::reuse_address);
    server.set_payload_max_length(64 << 10);
    // Only on loopback can the server tell who connects; from elsewhere,
    // ssh's forward reaches it as the user who logged in.
    if (!loopback(options.address)) return why = kLoopbackAlone, false;
    const int port = server.listen_on(options.address, options.port);
    if (port <= 0) return why = "cannot listen on " + options.address + ":" + std::to_string(options.port), false;
    Dashboard dashboard(options, port);
    if (!dashboard.load_assets(why)) return false;
    dashboard.routes(server);
    options.listening(url_of(options.address, port, dashboard.login()));
    if (!server.listen_after_bind()) return why = "the dashboard's server stopped", false;
    return true;
}

}  // namespace dashboard
