// The test doubles of the lab libraries, for black-box tests of the tools.
//
// $ZV_DOUBLE_SCRIPT names a script that says what the calls return, one
// line each; texts are written in double quotes with C escapes, see
// tests/support/text.hpp:
//
//   pipe <request> <result> <answer>   the next answer to that request code
//                                      (a name such as remote_process, or *
//                                      for any); a request's answers are
//                                      given in order and the last repeats
//   shell <dir>                        remote_process runs its command with
//                                      /bin/sh -c, <dir> first on the PATH and
//                                      /var a scratch directory, answering its
//                                      output and exit status
//   etc <dir>                          in shell mode, <dir> stands at /etc
//   sim <router> <position> <entry>... a SIM record; entries are texts or null
//   interface <router> <type> <entry>...
//   product <router> <text>
//   fds <result>                       what close_all_fds returns
//   exit <program> <status>...         how the recording programs end, and
//   output <program> <text>            what they write; see recorder.cpp
//
// A call with nothing scripted for it finds no record, or no answer (-1).
// $ZV_DOUBLE_CALLS names a file that gets one line per call, in order:
//   pipe_request 7 remote_process "cat /etc/x"
//   database_sel_sim 7 1
//   database_result_free sim 7 1
//   close_all_fds 3
// With $ZV_DOUBLE_TIMED set, each line begins with a reading of the
// monotonic clock in nanoseconds and a blank.
//
// The doubles never take a standard descriptor that the tool left closed:
// whatever they open lies above 2, so they hide no fault of the tool's.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "text.hpp"

// The doubles export the lab libraries' calls and nothing else.
#define ZV_DOUBLE_API extern "C" __attribute__((visibility("default")))

namespace zvdouble {

struct Answer {
    int result;
    std::string text;
};

struct Script {
    std::map<std::string, std::vector<Answer>> answers;  // by request name
    std::string shell_dir;                              // empty: no shell mode
    std::string etc_dir;                                // empty: the host's /etc
    std::map<std::tuple<std::string, int, int>, std::vector<zvtest::Word>> records;  // kind, router, key
    std::map<int, std::string> products;
    int fds_result = 0;
    std::map<std::string, std::vector<int>> exits;  // by recording program
    std::map<std::string, std::string> outputs;
};

// The script, read once per process.
const Script& script();

// Appends one line to the call record.
void record_call(const std::string& line);

// open(2), but never on descriptors 0 to 2.
int open_above_standard(const char* path, int flags, int mode = 0);

}  // namespace zvdouble
