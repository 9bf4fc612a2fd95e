// zvweb: the web interface of one simulated router, as zvlab starts it.
// Serves POST /restore_exec.cgi and /update_exec.cgi on the router's own
// loopback address, port 80, and port 443 with the lab's certificate for a
// router whose protocol is "ssh". An upload needs Basic authentication with
// the router's own user and password (kept in its web/user and web/pass),
// and is kept in the router's /var/data/<page>.upload. An accepted firmware
// image reboots the router, as a real one would.
//
// Usage: zvweb <id> <fd>: says "ok" on descriptor fd once it listens, or
// why it cannot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "client.h"
#include "config.hpp"
#include "files.hpp"
#include "store.hpp"

namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;

std::string decode_base64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) return "";
    out.resize(static_cast<std::size_t>(size));
    for (std::size_t pad = text.size(); pad > 0 && text[pad - 1] == '='; --pad) out.pop_back();
    return out;
}

bool same(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the request carries the router's own user and password, which
// zvlab add gave it; what the lab's store believes them to be may differ.
bool authorized(int router, const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    if (header.rfind("Basic ", 0) != 0) return false;
    const std::string credentials = decode_base64(header.substr(6));
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    const std::string web = lab::router_root(router) + "/web/";
    return same(credentials.substr(0, colon), read_whole(web + "user")) &&
           same(credentials.substr(colon + 1), read_whole(web + "pass"));
}

// SO_REUSEADDR alone: a connection of an earlier run that still waits out
// its close is no obstacle, while a web interface that listens there is.
// (The library's default would add SO_REUSEPORT, under which a second
// server on the same address would start and share the connections.)
void reuse_address(int fd) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// The uploaded file: the form part named file. Tools hand curl "-F file=@..."
// as one argument, which names the part " file"; that is taken too.
const httplib::MultipartFormData* uploaded_file(const httplib::Request& request) {
    for (const auto& [name, part] : request.files)
        if (name == "file" || name == " file") return &part;
    return nullptr;
}

void serve_upload(httplib::Server& server, int router, const std::string& page) {
    server.set_socket_options(reuse_address);
    server.Post("/" + page + ".cgi", [router, page](const httplib::Request& request, httplib::Response& response) {
        if (!authorized(router, request)) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"router\"");
            response.set_content("Unauthorized\n", "text/plain");
            return;
        }
        const httplib::MultipartFormData* file = uploaded_file(request);
        if (!file) {
            response.status = 400;
            response.set_content("No file\n", "text/plain");
            return;
        }
        const std::string path = lab::router_root(router) + "/var/data/" + page + ".upload";
        const std::string partial = path + ".partial";
        std::ofstream(partial, std::ios::binary | std::ios::trunc) << file->content;
        if (std::rename(partial.c_str(), path.c_str()) != 0) {
            response.status = 500;
            response.set_content("Cannot keep the file\n", "text/plain");
            return;
        }
        lab::give_to_router(router, path);
        if (page == "update_exec") {
            zv_reply reply;
            if (zv_call(zv_op_lab, router, zv_lab_reboot, -1, nullptr, &reply) != 0 || reply.result != 0)
                std::fprintf(stderr, "zvweb: cannot reboot router %d: %s\n", router, reply.payload);
        }
        response.set_content("OK\n", "text/plain");
    });
}

// Binding first by hand tells why a port cannot be had.
std::string try_bind(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    reuse_address(fd);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    const int error = errno;
    close(fd);
    if (bound == 0) return "";
    std::string why = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(error);
    if (error == EACCES)
        why += " (ports below 1024 need root, CAP_NET_BIND_SERVICE or a lower net.ipv4.ip_unprivileged_port_start)";
    return why;
}

int say(int fd, const std::string& text) {
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) < 0) return 2;
    close(fd);
    return text == "ok" ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    const int router = std::atoi(argv[1]);
    const int ready = std::atoi(argv[2]);

    // Held for as long as this server runs, with its pid in it: how zvlab
    // tells that it runs.
    const int lock = open(lab::web_lock_path(router).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return say(ready, "cannot open " + lab::web_lock_path(router) + ": " + std::strerror(errno));
    if (flock(lock, LOCK_EX | LOCK_NB) != 0)
        return say(ready, "the web interface of router " + std::to_string(router) + " runs already");
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock, 0) != 0 || pwrite(lock, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return say(ready, "cannot write " + lab::web_lock_path(router) + ": " + std::strerror(errno));

    std::string error;
    auto store = lab::Store::open(error);
    if (!store) return say(ready, error);
    const auto address = store->get(router, lab::Setting::address);
    const auto protocol = store->get(router, lab::Setting::protocol);
    if (!address || !protocol)
        return say(ready, store->failed() ? store->error() : "unknown router " + std::to_string(router));
    store.reset();
    in_addr parsed{};
    if (inet_pton(AF_INET, address->c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127)
        return say(ready, "the web interface listens on loopback addresses only, not " + *address);
    const bool https = protocol == "ssh";
    for (int port : https ? std::vector<int>{kHttpPort, kHttpsPort} : std::vector<int>{kHttpPort})
        if (const std::string why = try_bind(*address, port); !why.empty()) return say(ready, why);

    httplib::Server http;
    serve_upload(http, router, "restore_exec");
    serve_upload(http, router, "update_exec");
    if (!http.bind_to_port(address->c_str(), kHttpPort)) return say(ready, "cannot listen on port 80");

    const std::string web = lab::router_root(router) + "/web";
    httplib::SSLServer secure((web + "/server.crt").c_str(), (web + "/server.key").c_str());
    if (https) {
        if (!secure.is_valid()) return say(ready, "cannot load " + web + "/server.crt and server.key");
        serve_upload(secure, router, "restore_exec");
        serve_upload(secure, router, "update_exec");
        if (!secure.bind_to_port(address->c_str(), kHttpsPort)) return say(ready, "cannot listen on port 443");
    }
    say(ready, "ok");
    std::thread secure_thread;
    if (https) secure_thread = std::thread([&secure] { secure.listen_after_bind(); });
    http.listen_after_bind();
    if (secure_thread.joinable()) secure_thread.join();
    return 0;
}
