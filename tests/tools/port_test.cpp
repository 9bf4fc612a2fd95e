/*
 * Pins down that zv_port refuses whatever these rows give it, options included, with the same
 * message on standard error, status 1 and no call.
 */
#include "case.hpp"

namespace zvtest {
namespace {

class Port : public testing::TestWithParam<Case> {};
TEST_P(Port, NotImplemented) { check("zv_port", GetParam()); }

// Even -x and --help must bring no option message.
INSTANTIATE_TEST_SUITE_P(Cases, Port,
                         testing::Values(Case{"NoArguments", {}, "", "", "Not implemented\n", 1, {}},
                                         Case{"RouterId", {"7"}, "", "", "Not implemented\n", 1, {}},
                                         Case{"AnyOptions", {"-x", "--help", "-p", "7", "8"}, "", "",
                                              "Not implemented\n", 1, {}}),
                         case_name);

}  // namespace
}  // namespace zvtest
