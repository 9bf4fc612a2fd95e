// The frames an impaired link holds in one direction (see mover.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

namespace lab::net {

// Frames in the order they came, each a header and its bytes in one ring
// of a fixed size, taken once: what the queue holds is bounded in bytes,
// as the process really holds them, and frames come and go without an
// allocation. The ring is not zeroed, so a page of it costs memory only
// once a frame is held there; an empty queue starts again at its start,
// so light traffic stays in the first pages.
class FrameQueue {
public:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        std::span<const char> bytes;
    };

    explicit FrameQueue(std::size_t capacity);

    bool empty() const { return count_ == 0; }
    Held front() const;  // only when not empty
    Clock::time_point last_due() const { return last_due_; }

    // Holds a copy of the frame until `due`; false (and nothing held) when
    // it does not fit.
    bool push(Clock::time_point due, std::span<const char> frame);
    void pop();  // only when not empty

private:
    struct Header {
        Clock::time_point due;
        std::size_t size;
    };
    static std::size_t room_for(std::size_t size);

    std::size_t capacity_;
    std::unique_ptr<char[]> ring_;
    // Frames are held from first_ to next_, or, once the ring has turned
    // (wrap_ is not 0), from first_ to wrap_ and from the start to next_.
    std::size_t first_ = 0, next_ = 0, wrap_ = 0, count_ = 0;
    Clock::time_point last_due_;
};

}  // namespace lab::net
