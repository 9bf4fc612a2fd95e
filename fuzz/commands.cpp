// The capture and ping commands: read back by the C library's POSIX
// shell-word reader, without the redirections and the "&" that end them,
// each is the program and its arguments, every caller's text one of them,
// unchanged.
#include <wordexp.h>

#include <string>
#include <vector>

#include "property.hpp"
#include "zv/capture.hpp"

namespace {

std::vector<std::string> words_of(std::string_view command, std::string_view ending) {
    ZV_PROPERTY(command.size() >= ending.size() && command.substr(command.size() - ending.size()) == ending);
    const std::string head(command.substr(0, command.size() - ending.size()));
    wordexp_t words;
    ZV_PROPERTY(wordexp(head.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF) == 0);
    std::vector<std::string> got(words.we_wordv, words.we_wordv + words.we_wordc);
    wordfree(&words);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view rest = zvfuzz::text(data, size);
    const std::string first(zvfuzz::take_part(rest)), second(zvfuzz::take_part(rest));
    const std::string third(zvfuzz::take_part(rest));

    // zv_tcpdump: -i and the interface when one is given, the expression when not empty.
    std::vector<std::string> expected = {"tcpdump", "-v"};
    if (!first.empty()) expected.insert(expected.end(), {"-i", first});
    if (!second.empty()) expected.push_back(second);
    const std::string start = zv::capture_start_command(first.empty() ? "" : zv::capture_interface(first), second);
    ZV_PROPERTY(words_of(start, " > /var/data/tcpdump.log 2>/dev/null &") == expected);

    // zv_pingb: the count, -s and the size, -I and the interface, the address.
    const int count = static_cast<int>(size);
    expected = {"ping", "-c", std::to_string(count)};
    if (!first.empty()) expected.insert(expected.end(), {"-s", first});
    if (!second.empty()) expected.insert(expected.end(), {"-I", second});
    expected.push_back(third);
    const std::string ping = zv::ping_command(count, first.empty() ? "" : zv::ping_size(first),
                                              second.empty() ? "" : zv::ping_interface(second), third);
    ZV_PROPERTY(words_of(ping, " > /dev/null &") == expected);
    return 0;
}
