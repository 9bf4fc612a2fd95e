/*
 * Appends each recordable request of a router, with its answer, as a line to that router's open
 * file, up to a size limit. A start puts a file whose head is already written into a map by router
 * id, and a stop takes it out. Service::handle asks records() before it answers a request and
 * calls note() after, so the file is looked up twice. The map has one mutex and each file its own,
 * so a write for one router does not hold up another's.
 */
#include "recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "requests.h"

namespace lab {
namespace {

bool write_all(int fd, const std::string& text) {
    // write() may take only part of the text, so the loop goes on from there; a return of 0 counts
    // as failure, or it could spin forever.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Recorded recorded_request(const Request& request) {
    const int code = request.header.code;
    Recorded recorded;
    if (request.header.op == zv_op_lab) {
        recorded.request = std::string("zvlab ") + zv_lab_command_name(code);
        recorded.text = request.text;
        // The down time travels in the key: a reboot with key 30 gets the text "30". A negative
        // key keeps the request's own text.
        if (code == zv_lab_reboot && request.header.key >= 0) recorded.text = std::to_string(request.header.key);
        return recorded;
    }
    recorded.request = zv_request_name(code);
    if (code == remote_change_pass)
        recorded.secret = true;
    else
        recorded.text = request.text;
    return recorded;
}

bool recordable(const Request& request) {
    switch (request.header.op) {
    case zv_op_pipe: return request.header.code < remote_status_address || request.header.code > remote_status_protocol;
    case zv_op_lab:
        switch (request.header.code) {
        case zv_lab_start:
        case zv_lab_stop:
        case zv_lab_reboot:
        case zv_lab_accept_key:
        case zv_lab_web_start: return true;
        default: return false;
        }
    default: return false;
    }
}

Status Recorder::start(int router, const std::string& path, const std::string& head, bool misses_only) {
    if (path.empty() || path.front() != '/') return Failure{"a recording is written to an absolute path, not " + path};
    auto file = std::make_shared<File>();
    file->fd = Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!file->fd) return Failure{"cannot write the recording " + path + ": " + std::strerror(errno)};
    file->misses_only = misses_only;
    file->written = head.size();
    if (!write_all(file->fd.get(), head))
        return Failure{"cannot write the recording " + path + ": " + std::strerror(errno)};
    // Swapped in only once the head is written, so a start that fails leaves the router's earlier
    // recording in the map.
    std::lock_guard guard(mutex_);
    files_[router] = std::move(file);
    return {};
}

std::optional<std::string> Recorder::stop(int router) {
    std::shared_ptr<File> file;
    {
        std::lock_guard guard(mutex_);
        const auto found = files_.find(router);
        if (found == files_.end()) return std::nullopt;
        file = std::move(found->second);
        files_.erase(found);
    }
    // Waits for a note() that is writing its line, so that the count is settled.
    std::lock_guard guard(file->mutex);
    if (!file->left_out) return "";
    return "the recording reached " + std::to_string(kRecordingLimit >> 20) + " MiB: the last " +
           std::to_string(file->left_out) + " requests were left out\n";
}

std::shared_ptr<Recorder::File> Recorder::file(int router) {
    std::lock_guard guard(mutex_);
    const auto found = files_.find(router);
    return found == files_.end() ? nullptr : found->second;
}

bool Recorder::records(const Request& request) { return recordable(request) && file(request.header.router); }

void Recorder::note(const Request& request, const Reply& reply) {
    const auto file = this->file(request.header.router);
    // The recording may have been stopped since records() said yes, so the file can be null here.
    if (!file || reply.abandoned || (file->misses_only && !reply.missed)) return;
    Recorded recorded = recorded_request(request);
    recorded.missed = reply.missed;
    recorded.result = reply.result;
    recorded.answer = reply.text;
    const std::string line = recording_line(recorded);
    std::lock_guard guard(file->mutex);
    // Once one line is left out, so is each later one, even a short one that would fit: the file
    // has no gap before its end.
    if (file->left_out || file->written + line.size() > kRecordingLimit) {
        ++file->left_out;
        return;
    }
    file->written += line.size();
    (void)write_all(file->fd.get(), line);
}

}  // namespace lab
