/*
 * Gives the test doubles their scripted answers and writes down the calls they receive. The first
 * call of script() parses the file named by ZV_DOUBLE_SCRIPT, and later calls share that result.
 * record_call() appends a line to the file named by ZV_DOUBLE_CALLS, or does nothing when that is
 * unset. A script line that cannot be read ends the whole process with status 99.
 */
#include "double.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zvdouble {
namespace {

[[noreturn]] void broken(const std::string& line) {
    std::fprintf(stderr, "test double: cannot read script line: %s\n", line.c_str());
    std::exit(99);
}

// The whole word must be a decimal number: "12x" stops at the x and an empty word at its start,
// and both are refused.
int number(const zvtest::Word& word, const std::string& line) {
    if (!word) broken(line);
    char* end = nullptr;
    const long value = std::strtol(word->c_str(), &end, 10);
    if (end == word->c_str() || *end) broken(line);
    return static_cast<int>(value);
}

Script read_script() {
    Script script;
    const char* path = std::getenv("ZV_DOUBLE_SCRIPT");
    if (!path) return script;
    std::string text;
    const int fd = open_above_standard(path, O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    // A file that cannot be opened leaves the text empty, which gives the same empty script as no
    // path at all.
    for (ssize_t got; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    if (fd >= 0) close(fd);
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a newline ends at the text's size; start then passes the size and
        // the loop ends.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const auto parsed = zvtest::words(line);
        if (!parsed) broken(line);
        const std::vector<zvtest::Word>& w = *parsed;
        if (w.empty()) continue;
        if (!w[0]) broken(line);
        const std::string& kind = *w[0];
        if (kind == "pipe" && w.size() == 4 && w[1] && w[3]) {
            // Repeated pipe lines for one request queue up in order, while a repeated sim,
            // interface or product line replaces the earlier one.
            script.answers[*w[1]].push_back({number(w[2], line), *w[3]});
        } else if (kind == "shell" && w.size() == 2 && w[1]) {
            script.shell_dir = *w[1];
        } else if (kind == "etc" && w.size() == 2 && w[1]) {
            script.etc_dir = *w[1];
        } else if ((kind == "sim" || kind == "interface") && w.size() >= 3) {
            // With only three words the record exists but is empty, which is not the same as
            // having no record.
            script.records[{kind, number(w[1], line), number(w[2], line)}] = {w.begin() + 3, w.end()};
        } else if (kind == "product" && w.size() == 3 && w[2]) {
            script.products[number(w[1], line)] = *w[2];
        } else if (kind == "exit" && w.size() >= 3 && w[1]) {
            for (std::size_t i = 2; i < w.size(); ++i) script.exits[*w[1]].push_back(number(w[i], line));
        } else if (kind == "output" && w.size() == 3 && w[1] && w[2]) {
            script.outputs[*w[1]] = *w[2];
        } else if (kind == "fds" && w.size() == 2) {
            script.fds_result = number(w[1], line);
        } else {
            broken(line);
        }
    }
    return script;
}

}  // namespace

const Script& script() {
    static const Script script = read_script();
    return script;
}

// open() takes the lowest free descriptor, so with output closed it could return 1 and the
// program's own output would land in this file. Such a descriptor is copied to 3 or above and
// closed.
int open_above_standard(const char* path, int flags, int mode) {
    const int fd = open(path, flags, mode);
    if (fd < 0 || fd > 2) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return high;
}

void record_call(const std::string& line) {
    const char* path = std::getenv("ZV_DOUBLE_CALLS");
    if (!path) return;
    const int fd = open_above_standard(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    if (std::getenv("ZV_DOUBLE_TIMED")) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Nanoseconds first, then the call: 2 s and 5 ns gives 2000000005.
        text = std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec) + " " + text;
    }
    // One write in append mode puts the line at the file's end, even when several processes
    // record.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::perror("test double");
    close(fd);
}

}  // namespace zvdouble
