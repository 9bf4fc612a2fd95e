// The service's socket: the listener, a bounded pool of workers that take
// its connections, the peer check, and each connection's one request and
// its reply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "request.hpp"
#include "status.hpp"

namespace lab {

// Sends `reply` on the caller's connection `fd`; false when it could not.
bool send_reply(int fd, const Reply& reply);
// Reads a reply as a caller does; false when none came whole.
bool receive_reply(int fd, Reply& reply);

class Server {
public:
    // What answers a request; `client` is its connection, which the
    // handler watches for the caller going away.
    using Handler = std::function<Reply(const Request& request, int client)>;

    // Listens on the socket at `path`, which only the lab owner may reach.
    static Result<std::unique_ptr<Server>> listen(const std::string& path);
    // Waits for every worker to end, and so for the requests being
    // answered: a service that stops ends its process instead.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves connections with `handler` until stop().
    void serve(Handler handler);
    // Takes no more connections: workers waiting for one end; requests
    // being answered go on.
    void stop();
    // Whether the socket this server listens on is still the lab's: a lab
    // that was removed has nothing left to serve.
    bool still_there() const;
    // How long no request has been answered.
    std::chrono::steady_clock::duration idle() const;

private:
    Server(std::string path, int fd, ino_t inode) : path_(std::move(path)), listener_(fd), inode_(inode) {}
    void work();
    void answer(int client);

    const std::string path_;
    const int listener_;
    const ino_t inode_;
    Handler handler_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;  // a worker has ended
    std::size_t workers_ = 0, waiting_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_request_ = std::chrono::steady_clock::now();
};

}  // namespace lab
