// zv_port: a placeholder that only says it is not implemented.
#include <cstdio>

namespace {
constexpr char kNotImplemented[] = "Not implemented\n";
}  // namespace

int main() {
    std::fwrite(kNotImplemented, 1, sizeof kNotImplemented - 1, stderr);
    return 1;
}
