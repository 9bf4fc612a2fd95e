#include "ssh_router.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "deadline.hpp"
#include "ssh_driver.hpp"

namespace lab {

SshRouter::SshRouter(int id) : id_(id) {
    mailbox_.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    driver_ = std::thread([this] { SshDriver(id_, mailbox_).run(); });
}

SshRouter::~SshRouter() {
    {
        std::lock_guard guard(mailbox_.mutex);
        mailbox_.stopping = true;
    }
    mailbox_.ring();
    // The driver uses the mailbox and its eventfd until it ends, so the join comes before the
    // close.
    driver_.join();
    close(mailbox_.wake);
}

void SshRouter::drop() {
    {
        std::lock_guard guard(mailbox_.mutex);
        mailbox_.drop = true;
    }
    mailbox_.ring();
}

RouterStatus SshRouter::state() {
    std::lock_guard guard(mailbox_.mutex);
    return mailbox_.state;
}

// Each job gets its own pipe: the driver signals the write end, while this thread polls the read
// end together with the client's socket.
int SshRouter::submit(const std::shared_ptr<SshJob>& job, int client, long timeout, bool& abandoned) {
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) return -1;
    job->done = done[1];
    {
        std::lock_guard guard(mailbox_.mutex);
        mailbox_.queue.push_back(job);
    }
    mailbox_.ring();
    const Deadline deadline(timeout);
    bool over = false, timed_out = false;
    while (!over) {
        if (deadline.passed()) {
            timed_out = true;
            break;
        }
        pollfd fds[2] = {{done[0], POLLIN, 0}, {client, POLLRDHUP, 0}};
        // poll() skips a negative descriptor, so a job without a client waits only for its answer
        // and the deadline.
        if (client < 0) fds[1].fd = -1;
        if (poll(fds, 2, deadline.poll_wait()) < 0 && errno != EINTR) break;
        if (fds[0].revents)
            over = true;
        else if (fds[1].revents) {
            abandoned = true;
            break;
        }
    }
    if (!over) {
        {
            std::lock_guard guard(mailbox_.mutex);
            job->cancelled = true;
        }
        mailbox_.ring();
        // The driver ends the command on the router, then answers.
        pollfd fd{done[0], POLLIN, 0};
        poll(&fd, 1, 5000);
    }
    close(done[0]);
    // Closing the descriptor and setting it to -1 under the lock keeps a number the system may
    // reuse from being seen there as still open.
    std::lock_guard guard(mailbox_.mutex);
    close(job->done);
    job->done = -1;
    job->answered = true;  // whatever the driver says later changes nothing
    if (timed_out)
        return job->failed = true, job->answer = "request timed out after " + std::to_string(timeout) + " s", -1;
    return job->failed ? -1 : job->status;
}

int SshRouter::run(const SshTarget& target, const std::string& command, int client, long timeout, std::size_t limit,
                   std::string& output, bool& abandoned) {
    auto job = std::make_shared<SshJob>();
    job->target = target;
    job->text = command;
    job->limit = limit;
    abandoned = false;
    const int result = submit(job, client, timeout, abandoned);
    std::lock_guard guard(mailbox_.mutex);
    output = job->answer;
    // The answer leaves out the line end that closes the output, as for
    // every router of the lab.
    if (!job->failed)
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return result;
}

bool SshRouter::session_job(int kind, const SshTarget& target, std::string& error) {
    auto job = std::make_shared<SshJob>();
    job->kind = static_cast<SshJob::Kind>(kind);
    job->target = target;
    bool abandoned = false;
    // Five seconds beyond the connect timeout, 15 for the default 10, let the connection's own
    // reason arrive before this wait gives up.
    const int result = submit(job, -1, target.connect_timeout + 5, abandoned);
    std::lock_guard guard(mailbox_.mutex);
    error = job->answer;
    return result == 0;
}

bool SshRouter::reconnect(const SshTarget& target, std::string& error) {
    return session_job(SshJob::reconnect, target, error);
}

bool SshRouter::accept_key(const SshTarget& target, std::string& error) {
    return session_job(SshJob::accept_key, target, error);
}

}  // namespace lab
