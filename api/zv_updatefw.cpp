// zv_updatefw: upload a firmware image to a router's web interface, by
// handing it to curl.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zv/curl.hpp"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
constexpr char kOptions[] = "r:f:d:";
constexpr char kUsage[] = "usage zv_updatefw -r <release> -f <firmware> [-d <dir>] <router>";
constexpr char kNoResponse[] = "No response from router.\n";
constexpr char kNoCurl[] = "Program curl is not running.\n";
// Applies to -f and -d alone, since -r is turned into a number at once.
constexpr std::size_t kValueLimit = 4095;

void help() { std::puts(kUsage); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    std::string imagedir = "/var/zarvel/firmware", firmware;
    int release = 0;
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        std::string* value = nullptr;
        switch (parameter) {
        // The continue skips the length check and the assignment below the switch, where value
        // would still be null for this option.
        case 'r': release = zv::read_int(optarg); continue;
        case 'f': value = &firmware; break;
        case 'd': value = &imagedir; break;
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
    // A release without digits, or one beyond int, was read as 0 and ends here together with a
    // missing -r.
    if (release <= 0 || firmware.empty()) {
        help();
        return 1;
    }
    // A missing operand also gives 0, so one test turns away absent, non-numeric, out-of-range and
    // negative ids.
    const int router = zv::router_operand(argc, argv);
    if (router <= 0) {
        help();
        return 1;
    }

    zv::WebAccess access;
    if (!zv::read_web_access(router, access)) {
        std::fwrite(kNoResponse, 1, sizeof kNoResponse - 1, stderr);
        return 1;
    }
    // With -r 12 -f base this gives "-F file=@/var/zarvel/firmware/12/base.bin". The router is not
    // part of the path: one image serves any router.
    const std::string file =
        "-F file=" + zv::form_file(imagedir + "/" + std::to_string(release) + "/" + firmware + ".bin");
    zv::exec_curl(access, file, "update_exec.cgi");
    // Control gets here only if curl did not replace the process, hence the failure status.
    std::fwrite(kNoCurl, 1, sizeof kNoCurl - 1, stderr);
    return 1;
}
