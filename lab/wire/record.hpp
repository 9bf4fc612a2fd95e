// A record's texts as the wire lays them out (codec.h), for the lab's C++
// writers: the service's reply to a lookup and the records snapshot.
#pragma once

#include <optional>
#include <string>

#include "codec.h"

namespace lab::wire {

// Texts: a range of optional strings, a null text where one is empty.
template <typename Texts>
std::string encoded_record(const Texts& texts) {
    std::string laid;
    for (const std::optional<std::string>& text : texts) {
        const char* bytes = text ? text->data() : nullptr;
        const auto length = static_cast<std::uint32_t>(text ? text->size() : 0);
        const std::size_t at = laid.size();
        laid.resize(at + zv_record_put(nullptr, bytes, length));
        zv_record_put(laid.data() + at, bytes, length);
    }
    return laid;
}

}  // namespace lab::wire
