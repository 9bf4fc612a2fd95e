// zvlab dashboard: the lab at a glance in a browser, live, for its owner
// alone, served by the lab's dashboard program once the arguments and the
// lab are found sound.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "spawn.hpp"
#include "zvlab.hpp"

namespace zvlab {
namespace {

// <prefix>/share/zarvel/dashboard, beside <prefix>/bin/zvlab.
std::string assets_dir() {
    std::string libexec = lab::lab_program("");  // <prefix>/libexec/zarvel/
    libexec.erase(libexec.rfind("/libexec/"));
    return libexec + "/share/zarvel/dashboard";
}

// ADDRESS:PORT, the address of IPv6 in brackets.
bool read_listen(const std::string& text, std::string& address, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    address = text.substr(0, colon);
    if (address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    port = whole_number(text.substr(colon + 1), 0, 65535);
    return !address.empty() && (port > 0 || text.substr(colon + 1) == "0");
}

}  // namespace

int dashboard(const Args& args) {
    std::string address = "127.0.0.1";
    int port = 0;
    if (!args.empty() && (args.size() != 2 || args[0] != "--listen" || !read_listen(args[1], address, port)))
        return usage("dashboard [--listen <address>:<port>]");
    if (!lab::lab_exists()) return fail("no lab at " + layout().dir() + " (create it with: zvlab create)");
    // The dashboard is a program of its own, which this one becomes.
    char* self = realpath("/proc/self/exe", nullptr);
    const std::string zvlab = self ? self : "zvlab";
    free(self);
    const std::string program = lab::lab_program("zvdashboard");
    execl(program.c_str(), program.c_str(), zvlab.c_str(), assets_dir().c_str(), address.c_str(),
          std::to_string(port).c_str(), nullptr);
    return fail("cannot start " + program + ": " + std::strerror(errno));
}

}  // namespace zvlab
