#include "frame_queue.hpp"

#include <cstring>

namespace lab::net {

FrameQueue::FrameQueue(std::size_t capacity)
    : capacity_(capacity), ring_(std::make_unique_for_overwrite<char[]>(capacity)) {}

std::size_t FrameQueue::room_for(std::size_t size) {
    constexpr std::size_t align = alignof(Header);
    return (sizeof(Header) + size + align - 1) / align * align;
}

FrameQueue::Held FrameQueue::front() const {
    Header header;
    std::memcpy(&header, ring_.get() + first_, sizeof header);
    return {header.due, {ring_.get() + first_ + sizeof header, header.size}};
}

bool FrameQueue::push(Clock::time_point due, std::span<const char> frame) {
    const std::size_t need = room_for(frame.size());
    std::size_t at = next_;
    if (wrap_ != 0 ? first_ - next_ < need : capacity_ - next_ < need) {
        if (wrap_ != 0 || first_ < need) return false;
        wrap_ = next_, at = 0;  // the ring turns
    }
    const Header header{due, frame.size()};
    std::memcpy(ring_.get() + at, &header, sizeof header);
    std::memcpy(ring_.get() + at + sizeof header, frame.data(), frame.size());
    next_ = at + need, last_due_ = due, ++count_;
    return true;
}

void FrameQueue::pop() {
    first_ += room_for(front().bytes.size());
    if (--count_ == 0)
        first_ = next_ = wrap_ = 0;
    else if (first_ == wrap_)
        first_ = wrap_ = 0;
}

}  // namespace lab::net
