// zv_interface: print one entry of a router's interface record of a type.
#include <unistd.h>

#include <cstdio>

#include "database.h"
#include "zv/number.hpp"
#include "zv/output.hpp"
#include "zv/record.hpp"

namespace {
constexpr char kTool[] = "zv_interface";
constexpr char kOptions[] = "inpt:";
constexpr char kUsage[] = "usage zv_interface [-i] [-n] [-p] [-t <type>] <id>\n";
constexpr int kLost = 2;  // also: no record

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    int command = 0;   // which entry of the record to print
    int position = 1;  // interface type
    for (int parameter; (parameter = getopt(argc, argv, kOptions)) != -1;) {
        switch (parameter) {
        case 'i': command = 1; break;
        case 'n': command = 2; break;
        case 'p': command = 3; break;
        case 't':
            position = zv::read_int(optarg);
            if (position <= 0) {
                help();
                return 1;
            }
            break;
        default:  // getopt has already said what was wrong
            help();
            return 1;
        }
    }
    const int router = zv::router_operand(argc, argv);
    if (router <= 0) {
        help();
        return 1;
    }

    const zv::Record interface(database_sel_interface(router, position));
    return zv::finish_output(kTool, zv::print_entry(interface, command), kLost);
}
