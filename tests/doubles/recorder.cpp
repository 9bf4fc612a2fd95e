// Stands in for a program the tools start (a router program in the doubles'
// shell mode, or ping and curl on the control host): records the name it
// was started under, every argument exactly, and what it read on standard
// input when there was any, in the call record. It ends with the status
// the script gives it for this start:
//   exit <name> <status>...   the first start ends with the first status,
//                             and so on; the last one repeats
//   output <name> <text>      it writes the text to standard output and
//                             standard error
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "double.hpp"

namespace {

// How often this program was started before, as the call record tells.
std::size_t earlier_starts(const std::string& name) {
    const char* path = std::getenv("ZV_DOUBLE_CALLS");
    if (!path) return 0;
    std::string record;
    const int fd = zvdouble::open_above_standard(path, O_RDONLY | O_CLOEXEC);
    char chunk[65536];
    for (ssize_t got; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0;)
        record.append(chunk, static_cast<std::size_t>(got));
    if (fd >= 0) close(fd);
    std::size_t count = 0;
    const std::string line = "exec " + name;
    for (std::size_t at = 0; (at = record.find(line, at)) != std::string::npos; at += line.size())
        if ((at == 0 || record[at - 1] == '\n') &&
            (at + line.size() == record.size() || record[at + line.size()] == ' ' || record[at + line.size()] == '\n'))
            ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = argv[0];
    name.erase(0, name.rfind('/') + 1);
    const std::size_t before = earlier_starts(name);

    std::string line = "exec " + name;
    for (int i = 1; i < argc; ++i) line += " " + zvtest::literal(argv[i]);
    zvdouble::record_call(line);

    std::string input;
    char chunk[4096];
    for (ssize_t got; (got = read(0, chunk, sizeof chunk)) > 0;) input.append(chunk, static_cast<std::size_t>(got));
    if (!input.empty()) zvdouble::record_call("stdin " + name + " " + zvtest::literal(input));

    const zvdouble::Script& script = zvdouble::script();
    if (const auto said = script.outputs.find(name); said != script.outputs.end()) {
        std::fputs(said->second.c_str(), stdout);
        std::fputs(said->second.c_str(), stderr);
    }
    const auto& exits = script.exits;
    const auto found = exits.find(name);
    if (found == exits.end() || found->second.empty()) return 0;
    return found->second[std::min(before, found->second.size() - 1)];
}
