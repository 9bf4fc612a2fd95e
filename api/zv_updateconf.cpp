// zv_updateconf: upload a stored configuration to a router's web interface,
// by handing it to curl.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zv/curl.hpp"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kOptions[] = "f:d:t:";
constexpr char kUsage[] = "usage zv_updateconf -f <config> -t <function> [-d <confdir>] <router>";
constexpr char kNoResponse[] = "No response from router.\n";
constexpr char kNoCurl[] = "Program curl is not running.\n";
// The limit is inclusive: 4095 characters pass and 4096 are refused.
constexpr std::size_t kValueLimit = 4095;

void help() { std::puts(kUsage); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    std::string confdir = "/var/zarvel/conf", config, function;
    // Each letter in kOptions is followed by a colon, so optarg is set in the three accepted
    // cases. When the loop ends, optind is the index of the router operand.
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        std::string* value = nullptr;
        switch (parameter) {
        case 'd': value = &confdir; break;
        case 'f': value = &config; break;
        case 't': value = &function; break;
        default:  // getopt has already said what was wrong
            help();
            return 1;
        }
        if (std::strlen(optarg) > kValueLimit) {  // refused rather than cut to another name
            help();
            return 1;
        }
        *value = optarg;
    }
    // An empty value for -f or -t counts as missing.
    if (function.empty() || config.empty() || optind >= argc) {
        help();
        return 1;
    }
    const int router = zv::read_int(argv[optind]);
    if (router < 0) {  // router 0 is accepted
        help();
        return 1;
    }

    zv::WebAccess access;
    if (!zv::read_web_access(router, access)) {
        std::fwrite(kNoResponse, 1, sizeof kNoResponse - 1, stderr);
        return 1;
    }
    // With -t lte -f base and router 7 this gives "-F file=@/var/zarvel/conf/lte/7/base.cfg", held
    // in a single argument. The directory name comes from the parsed number, so an operand of 007
    // also leads to directory 7.
    const std::string file =
        "-F file=" + zv::form_file(confdir + "/" + function + "/" + std::to_string(router) + "/" + config + ".cfg");
    zv::exec_curl(access, file, "restore_exec.cgi");
    // Reached only when exec_curl returns. After a successful start this process is curl, and its
    // exit status is what the caller sees.
    std::fwrite(kNoCurl, 1, sizeof kNoCurl - 1, stderr);
    return 1;
}
