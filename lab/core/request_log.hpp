// The service's request log, $ZV_LAB_DIR/requests.log: one line a request,
// readable by the lab owner alone, turned over to requests.log.1 when it
// grows past the lab's request_log_size. A password is never written.
#pragma once

#include <mutex>
#include <string>

namespace lab {

// A text as the log shows it: in double quotes, with \" \\ \n \r \t and
// \xHH for every other byte outside printable ASCII.
std::string quoted(const std::string& text);

class RequestLog {
public:
    // Appends one line: the time, then `what`; a log of `limit` bytes or
    // more is turned over first.
    void write(const std::string& what, long limit);

private:
    std::mutex mutex_;
    int fd_ = -1;
};

}  // namespace lab
