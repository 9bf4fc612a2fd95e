#include "ssh_session.hpp"

#include <libssh/server.h>  // ssh_send_keepalive, which a client may send too

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "layout.hpp"
#include "ssh_known_hosts.hpp"

namespace lab {
namespace {

// Answers every prompt of keyboard-interactive login with the password.
bool keyboard_interactive(ssh_session session, const std::string& pass) {
    for (int round = 0; round < 8; ++round) {
        const int got = ssh_userauth_kbdint(session, nullptr, nullptr);
        if (got == SSH_AUTH_SUCCESS) return true;
        if (got != SSH_AUTH_INFO) return false;
        const int prompts = ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < prompts; ++i)
            if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), pass.c_str()) < 0) return false;
    }
    return false;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string host_and_port(const std::string& address, const std::string& port) {
    return address.find(':') == std::string::npos ? address + ":" + port : "[" + address + "]:" + port;
}

SshSession::SshSession() : session_(ssh_new()) {}

SshSession::~SshSession() {
    if (!session_) return;
    ssh_disconnect(session_);
    ssh_free(session_);
}

Result<std::unique_ptr<SshSession>> SshSession::connect(int router, const SshTarget& target) {
    const std::string name =
        "router " + std::to_string(router) + " (" + host_and_port(target.address, target.port) + ")";
    char* end = nullptr;
    const long port = std::strtol(target.port.c_str(), &end, 10);
    if (target.port.empty() || *end || port < 1 || port > 65535)
        return Failure{"router " + std::to_string(router) + " has no usable port: '" + target.port + "'"};
    const auto deadline = Clock::now() + std::chrono::seconds(target.connect_timeout);
    // A server past its limit of connections still starting (sshd's
    // MaxStartups) takes a connection and closes it before it says a word;
    // a little later there is room again. Routers that came at once retry
    // apart.
    auto pause = std::chrono::milliseconds(40 + router % 23);
    for (;;) {
        std::unique_ptr<SshSession> session(new SshSession());
        if (!session->session_) return Failure{"cannot make an SSH session"};
        const Status opened = session->open(name, target, deadline);
        if (opened) {
            if (Status known = check_host_key(session->session_, router, name); !known) return Failure{known.why()};
            if (Status in = session->log_in(name, target, deadline); !in) return Failure{in.why()};
            // From here on the router's driving thread polls it with its others.
            ssh_set_blocking(session->session_, 0);
            return session;
        }
        if (!session->turned_away_ || Clock::now() + pause >= deadline) return Failure{opened.why()};
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
    }
}

Status SshSession::open(const std::string& name, const SshTarget& target, Clock::time_point deadline) {
    const int port = std::atoi(target.port.c_str()), no = 0, yes = 1;
    const std::string known = LabLayout::current().known_hosts();
    ssh_options_set(session_, SSH_OPTIONS_HOST, target.address.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, target.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    // The lab owner's keys: in ~/.ssh of the HOME the service was started with.
    if (const char* home = std::getenv("HOME"); home && *home)
        ssh_options_set(session_, SSH_OPTIONS_SSH_DIR, (std::string(home) + "/.ssh").c_str());
    ssh_options_set(session_, SSH_OPTIONS_NODELAY, &yes);  // requests are small and wait for their answer
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known.c_str());
    ssh_set_counters(session_, &socket_, &raw_);
    if (within(deadline) && ssh_connect(session_) == SSH_OK) return {};
    const std::string why = ssh_get_error(session_);
    if (contains(why, "Connection refused")) return Failure{name + ": connection refused"};
    if (Clock::now() >= deadline || contains(why, "imeout") || contains(why, "timed out"))
        return Failure{name + ": no answer within " + std::to_string(target.connect_timeout) + " s"};
    turned_away_ = !ssh_get_serverbanner(session_) && (contains(why, "reset by peer") || contains(why, "disconnected"));
    return Failure{name + " unreachable: " + why};
}

Status SshSession::log_in(const std::string& name, const SshTarget& target, Clock::time_point deadline) {
    // The lab owner's keys and agent first, then the stored password.
    bool in = within(deadline) && ssh_userauth_none(session_, nullptr) == SSH_AUTH_SUCCESS;
    const int methods = in ? 0 : ssh_userauth_list(session_, nullptr);
    if (!in && (methods & SSH_AUTH_METHOD_PUBLICKEY) && within(deadline))
        in = ssh_userauth_publickey_auto(session_, nullptr, nullptr) == SSH_AUTH_SUCCESS;
    if (!in && (methods & SSH_AUTH_METHOD_PASSWORD) && within(deadline))
        in = ssh_userauth_password(session_, nullptr, target.pass.c_str()) == SSH_AUTH_SUCCESS;
    if (!in && (methods & SSH_AUTH_METHOD_INTERACTIVE) && within(deadline))
        in = keyboard_interactive(session_, target.pass);
    if (in) return {};
    if (Clock::now() >= deadline)
        return Failure{name + ": no answer within " + std::to_string(target.connect_timeout) + " s"};
    return Failure{"authentication failed for user " + target.user + " on " + name};
}

bool SshSession::within(Clock::time_point deadline) {
    const long left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // libssh takes a timeout below a millisecond for none at all.
    if (left < 1000) return false;
    const long seconds = left / 1000000, micros = left % 1000000;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    return true;
}

bool SshSession::alive() const {
    return ssh_is_connected(session_) && !(ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

bool SshSession::answering(Clock::time_point now, std::chrono::seconds interval, std::chrono::seconds timeout,
                           bool busy) {
    if (socket_.in_bytes != heard_bytes_) {
        heard_bytes_ = socket_.in_bytes;
        heard_at_ = now;
        asked_at_.reset();
    }
    if (asked_at_) return now < hung_at(interval, timeout);
    if (now - heard_at_ >= quiet_for(interval, busy)) {
        // The keepalive asks for an answer. libssh sends none while it still
        // waits for the last one's, and forgets an answered one only at the
        // next call: the second call sends it then.
        ssh_send_keepalive(session_);
        ssh_send_keepalive(session_);
        asked_at_ = now;
    }
    return true;
}

bool SshSession::suspected(Clock::time_point now) const {
    return asked_at_ && socket_.in_bytes == heard_bytes_ && now - *asked_at_ >= kSuspectAfter;
}

SshSession::Clock::time_point SshSession::next_keepalive(Clock::time_point now, std::chrono::seconds interval,
                                                         std::chrono::seconds timeout, bool busy) const {
    if (!asked_at_) return heard_at_ + quiet_for(interval, busy);
    if (now < *asked_at_ + kSuspectAfter) return *asked_at_ + kSuspectAfter;
    return hung_at(interval, timeout);
}

// A keepalive sent early, to a busy session, leaves it its full interval
// and timeout before it is found hung.
SshSession::Clock::time_point SshSession::hung_at(std::chrono::seconds interval, std::chrono::seconds timeout) const {
    return std::max(*asked_at_, heard_at_ + interval) + timeout;
}

SshSession::Clock::duration SshSession::quiet_for(std::chrono::seconds interval, bool busy) {
    return busy ? std::min<Clock::duration>(interval, kProbeAfter) : Clock::duration(interval);
}

}  // namespace lab
