// Running the built programs the way scripts do: arguments in; standard
// output, standard error, exit status and the calls they made, out.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zvtest {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;                 // exit status, or 128 + signal
    std::vector<std::string> calls;  // the doubles' call record, one line a call
};

// The mount points below `path`, in the order they were mounted.
std::vector<std::string> mounts_under(const std::string& path);

// A scratch directory, removed with everything in it (and mounted there) when it goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const;  // returns the file's path

private:
    std::string path_;
};

// How the standard descriptors differ from three fresh pipes.
struct Streams {
    std::vector<int> closed;  // left closed in the program
    std::string out_file;     // standard output opened on this file instead
};

// What is done to the program once it has made a call.
struct Signal {
    std::string after_call;  // a line of the call record
    int number = 0;          // the signal then sent
};

// The caller's environment with `env` ("NAME=value") in place of the
// entries of those names.
std::vector<std::string> environment_with(const std::vector<std::string>& env);

// Runs `program` with argv[0] = its base name, the given arguments and the
// caller's environment plus `env` ("NAME=value"), standard input `input`.
// With a signal, `calls` names the call record to watch.
Outcome run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::string& input = "", const Streams& streams = {}, const Signal& signal = {},
            const std::string& calls = "");

// Runs a built tool against the test doubles with the given script.
Outcome run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& script = "",
                 const std::vector<std::string>& env = {}, const Streams& streams = {}, const Signal& signal = {});

// The same, with each call's time: a clock reading in nanoseconds before
// each line of the call record.
Outcome run_tool_timed(const std::string& tool, const std::vector<std::string>& args, const std::string& script,
                       const std::vector<std::string>& env = {});

std::string bin(const std::string& program);  // path of a built program
std::string read_file(const std::string& path);
// A field of a process's /proc status ("Uid", "VmHWM"), without the
// blanks around it; empty when there is none.
std::string status_field(pid_t pid, const std::string& name);
long peak_kib(pid_t pid);  // the peak of a process's resident memory, in KiB

}  // namespace zvtest
