// The lab's one error type: a call that can fail returns a Status, or a
// Result<T> holding either its value or why there is none.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace lab {

// Why something failed, as a message for the user.
struct Failure {
    std::string why;
};

class [[nodiscard]] Status {
public:
    Status() = default;  // done
    Status(Failure failure) : why_(std::move(failure.why)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& why() const { return why_; }

private:
    std::string why_;
    bool failed_ = false;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : why_(std::move(failure.why)) {}
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& why() const { return why_; }
    Status status() const { return ok() ? Status() : Status(Failure{why_}); }

private:
    std::optional<T> value_;
    std::string why_;
};

}  // namespace lab
