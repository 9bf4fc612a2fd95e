// The commands that start, stop and read a packet capture on the router,
// and the one that starts a background ping there.
#pragma once

#include <string>
#include <string_view>

namespace zv {

inline constexpr char kCaptureStop[] = "killall tcpdump";
inline constexpr char kCaptureRead[] = "cat /var/data/tcpdump.log";

// "-i" and the interface name as one word.
std::string capture_interface(std::string_view name);
// tcpdump -v, the interface part when not empty, the expression as one word
// when not empty; its output to the capture log, its errors thrown away,
// the whole in the background.
std::string capture_start_command(std::string_view interface_part, std::string_view expression);

// "-s" and the size's text as one word; "-I" and the interface as one word.
std::string ping_size(std::string_view size);
std::string ping_interface(std::string_view name);
// ping -c and the count in decimal, the size part and the interface part
// when not empty, the address as one word; its output thrown away, the
// whole in the background.
std::string ping_command(int count, std::string_view size_part, std::string_view interface_part,
                         std::string_view address);

}  // namespace zv
