// zv_checkproduct: print a router's product from the lab database.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "database.h"
#include "zv/number.hpp"
#include "zv/output.hpp"

namespace {
// Takes exactly one operand, a router id above zero, and prints the product text found for it with
// no newline added; a null result ends the run with 2 and no message.
constexpr char kTool[] = "zv_checkproduct";
constexpr char kUsage[] = "usage zv_checkproduct <id>\n";
constexpr int kLost = 2;  // also: no product

void help() { std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr); }

// The text is released with free, so it must come from malloc; unique_ptr skips this call for a
// null pointer.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
}  // namespace

int main(int argc, char** argv) {
    zv::hold_standard_fds();
    if (argc != 2) {
        help();
        return 1;
    }
    const int router = zv::read_int(argv[1]);
    if (router <= 0) {
        help();
        return 1;
    }

    const std::unique_ptr<char, FreeText> product(database_sel_product(router));
    if (!product) return kLost;
    std::printf("%s", product.get());
    return zv::finish_output(kTool, 0, kLost);
}
