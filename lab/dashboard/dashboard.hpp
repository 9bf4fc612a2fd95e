// zvlab dashboard: a page of the lab, live, for its owner alone, served
// over HTTP by the lab's own web server.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dashboard {

struct Options {
    std::string address;  // to listen on
    int port = 0;         // 0: a free one
    std::string assets;   // the folder of the page's files
    // Runs a zvlab command (its arguments after "zvlab"), as the command
    // line would, and gives its status with what it said.
    std::function<int(const std::vector<std::string>& args, std::string& said)> zvlab;
    // Told the URL to open, with its login token, once the server listens.
    std::function<void(const std::string& url)> listening;
};

// Serves until the process is ended; false after saying why it could not
// listen in `why`.
bool serve(const Options& options, std::string& why);

}  // namespace dashboard
