/*
 * Assembles command lines for the router's shell from parts. The interface and size parts arrive
 * finished, option letter included and value already quoted, and are appended untouched, while the
 * expression and the address are quoted here.
 */
#include "zv/capture.hpp"

#include "zv/shell.hpp"

namespace zv {

std::string capture_interface(std::string_view name) { return "-i " + shell_word(name); }

std::string capture_start_command(std::string_view interface_part, std::string_view expression) {
    std::string command = "tcpdump -v";
    // Quoting the part again would fuse "-i eth0" into a single word.
    if (!interface_part.empty()) command.append(" ").append(interface_part);
    if (!expression.empty()) command.append(" ").append(shell_word(expression));
    return command.append(" > /var/data/tcpdump.log 2>/dev/null &");
}

std::string ping_size(std::string_view size) { return "-s " + shell_word(size); }

std::string ping_interface(std::string_view name) { return "-I " + shell_word(name); }

std::string ping_command(int count, std::string_view size_part, std::string_view interface_part,
                         std::string_view address) {
    std::string command = "ping -c " + std::to_string(count);
    if (!size_part.empty()) command.append(" ").append(size_part);
    if (!interface_part.empty()) command.append(" ").append(interface_part);
    // The address is appended even when empty, as the word ''.
    return command.append(" ").append(shell_word(address)).append(" > /dev/null &");
}

}  // namespace zv
