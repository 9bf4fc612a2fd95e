// One row of a tool's table of cases.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "text.hpp"

namespace zvtest {

struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string script;  // for the test doubles
    std::string out;
    std::string err;
    int status;
    std::vector<std::string> calls;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs the case's tool and compares everything a script could see.
inline void check(const std::string& tool, const Case& c) {
    std::string line = tool;
    for (const std::string& arg : c.args) line.append(" ").append(literal(arg));
    SCOPED_TRACE(c.name + ": " + line);
    const Outcome got = run_tool(tool, c.args, c.script);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.calls, c.calls);
}

// The call record's line for a command sent to router 7.
inline std::string ask(const std::string& command) { return "pipe_request 7 remote_process " + literal(command); }

// The script line that has remote_process answer so.
inline std::string answers(const std::string& answer, int result = 0) {
    return "pipe remote_process " + std::to_string(result) + " " + literal(answer);
}

inline std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

}  // namespace zvtest
