// A recorded router played back: one kind of Router, with no namespace,
// process or root of its own. It answers each request from its recording,
// matched on the request's name and text exactly: the n-th such request
// gets the n-th answer recorded for it, and past the last the last again
// (or, set when it was added, the first again and on in a cycle). A
// request the recording lacks is a miss, refused (or failed, as set) with
// a text that says so, and counted in the lab (LabLayout::replay_misses).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "layout.hpp"
#include "router.hpp"

namespace lab {

class ReplayRouter final : public Router {
public:
    ReplayRouter(int id, const LabLayout& lab) : id_(id), lab_(lab) {}

    RouterKind kind() const override { return RouterKind::replay; }
    Reply replay(const Call& call, const Recorded& request) override;
    Reply run(const Call& call, const std::string& command) override;
    Reply shell(const Call& call, const std::string& term, std::span<const int> terminal) override;
    Reply reconnect(const Call& call) override;
    Reply disconnect(const Call& call) override;
    void changed(const Call&, const Settings&) override {}
    Reply start(const Call& call) override;
    Reply stop(const Call& call) override;
    Reply reboot(const Call& call, long seconds) override;
    Reply accept_key(const Call& call) override;
    void forget() override {}
    RouterStatus state() override;

private:
    struct Answers {
        std::vector<Reply> replies;
        std::size_t next = 0;
    };
    // Reads the recording the router's entry names, once; false with the reason.
    bool load(const Call& call, std::string& error);
    void write_misses();

    const int id_;
    const LabLayout& lab_;
    std::mutex mutex_;
    std::string file_;  // the recording its answers are from, once read
    Replay how_;
    std::map<std::string, Answers> answers_;  // by the request's name and text
    std::map<std::string, long> misses_;      // request_shown → how many times
    long answered_ = 0;
};

}  // namespace lab
