// Handing an upload to curl, which replaces the tool's process.
#pragma once

#include <string>
#include <string_view>

#include "zv/answer.h"

namespace zv {

// curl's -F value for a local file: @ and the path, the path in curl's
// double-quoted form when it holds a character curl's form syntax reads
// specially (; , " \ or a blank at either end).
std::string form_file(std::string_view path);

// A text in double quotes as curl's config file reads it.
std::string config_quoted(std::string_view text);

// The config line that hands curl the user and the password: user = "u:p",
// with a line end.
std::string curl_config_line(std::string_view user, std::string_view pass);

// What the service keeps for reaching a router's web interface, in the
// buffer sizes the upload tools have always given it.
struct WebAccess {
    char ip[50];
    char protocol[ZV_SETTING_SIZE];
    char user[ZV_SETTING_SIZE];
    char pass[ZV_SETTING_SIZE];
    bool https() const;  // only for the protocol "ssh", exactly
};

// Asks the service for the address, the protocol, the user and the
// password, in this order; false at the first request that gets no answer,
// the later ones then not made.
bool read_web_access(int router, WebAccess& access);

// Replaces the process with curl uploading to http[s]://<ip>/<page>:
// "curl", ["--ssl"], "--fail", "-K", "-", the file argument, the URL, with
// the user and password handed over on standard input as a config line,
// never on the command line. Descriptors above 2 are closed first. Returns
// only when curl could not be started.
void exec_curl(const WebAccess& access, const std::string& file_argument, std::string_view page);

}  // namespace zv
