// Handing an upload to curl, which replaces the tool's process.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// curl's -F value for a local file: @ and the path, the path in curl's
// double-quoted form when it holds a character curl's form syntax reads
// specially (; , " \ or a blank at either end).
std::string form_file(std::string_view path);

// A text in double quotes as curl's config file reads it.
std::string config_quoted(std::string_view text);

// Replaces the process with curl: "curl", ["--ssl"], "--fail", "-K", "-",
// the file argument, the URL, with the user and password handed over on
// standard input as a config line, never on the command line. Descriptors
// above 2 are closed first. Returns only when curl could not be started.
void exec_curl(bool ssl, const std::string& file_argument, const std::string& url, const char* user,
               const char* pass);

}  // namespace zv
