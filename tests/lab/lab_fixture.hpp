// A fresh simulated lab in a scratch directory, for the stand-in's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cspipe.h"
#include "harness.hpp"
#include "wire.h"  // ZV_WIRE_REFUSED, the result of a refusal

namespace zvtest {

class LabTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("ZV_LAB_DIR", dir.path().c_str(), 1);  // for the stand-in linked into this test
        if (store.empty())
            ASSERT_EQ(lab({"create"}).status, 0);
        else
            ASSERT_EQ(lab({"create", "--store", store}).status, 0);
    }
    // The lab's service, started by the first request, ends with the test.
    void TearDown() override {
        EXPECT_EQ(lab({"service", "stop"}).status, 0);
        unsetenv("ZV_LAB_DIR");
    }

    Outcome lab(const std::vector<std::string>& args, const std::string& input = "") {
        return run(bin("zvlab"), args, {"ZV_LAB_DIR=" + dir.path()}, input);
    }
    // A built tool against the stand-in libraries and this lab.
    Outcome tool(const std::string& name, const std::vector<std::string>& args) {
        return run(bin(name), args, {"ZV_LAB_DIR=" + dir.path()});
    }
    struct Answer {
        int result;
        std::string text;
    };
    // The tests' probe (router_probe.c), copied into a router's /var; its
    // path inside the router.
    std::string install_probe(int router) const {
        const std::string inside = "/var/router_probe", outside = dir.path() + "/routers/" + std::to_string(router) + inside;
        std::filesystem::copy_file(ZV_ROUTER_PROBE, outside, std::filesystem::copy_options::overwrite_existing);
        chmod(outside.c_str(), 0755);
        return inside;
    }
    static Answer request(int router, client_request code, const char* parameter) {
        char answer[8192];
        const int result = pipe_request(router, code, parameter, answer);
        return {result, answer};
    }

    TempDir dir;
    std::string store;  // the lab's store, when not its own lab.db: set before SetUp
};

}  // namespace zvtest
