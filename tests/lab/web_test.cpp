// Waiting for simulated routers and uploading to their web interface,
// end to end: the real ping, curl and openssl.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lab_fixture.hpp"

namespace zvtest {
namespace {

// Each test has a router of its own, at an address of this test process's
// own, which no other test, no other copy of the suite and no other lab on
// this host is likely to hold while the tests run.
class Web : public LabTest {
protected:
    static std::string address(const char* router) {
        const int pid = getpid();
        return "127." + std::to_string(43 + pid % 200) + "." + std::to_string(pid / 200 % 256) + "." +
               std::to_string(std::atoi(router) % 256);
    }
    void add(const char* router, const std::string& protocol = "sim") {
        ASSERT_EQ(lab({"add", router, "--protocol", protocol, "--address", address(router)}).status, 0);
        added.push_back(router);
    }
    void TearDown() override {
        for (const char* router : added) lab({"web", "stop", router});
        LabTest::TearDown();
    }
    // Starts the router's web interface, or skips when this user may not
    // listen on its ports.
    void start(const char* router) {
        const Outcome got = lab({"web", "start", router});
        if (got.err.find("ports below 1024") != std::string::npos) GTEST_SKIP() << got.err;
        ASSERT_EQ(got.status, 0) << got.err;
    }
    std::string stored(const char* router, const std::string& page) {
        return read_file(dir.path() + "/routers/" + router + "/var/data/" + page + ".upload");
    }
    // Every byte value, and a name that curl's form syntax must take whole.
    std::string write_config(const std::string& router) {
        std::string content;
        for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
        std::filesystem::create_directories(dir.path() + "/conf dir;x/lte/" + router);
        dir.write("conf dir;x/lte/" + router + "/base.cfg", content);
        return content;
    }
    std::string confdir() const { return dir.path() + "/conf dir;x"; }
    std::vector<const char*> added;
    Outcome upload(const char* router, const std::vector<std::string>& env = {}) {
        std::vector<std::string> full = {"ZV_LAB_DIR=" + dir.path()};
        full.insert(full.end(), env.begin(), env.end());
        return run(bin("zv_updateconf"), {"-d", confdir(), "-f", "base", "-t", "lte", router}, full);
    }
};

TEST_F(Web, ConfigurationUploaded) {
    const char* kRouter = "211";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string content = write_config(kRouter);
    const Outcome got = upload(kRouter);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "OK\n");  // what the router answered, through curl
    EXPECT_TRUE(stored(kRouter, "restore_exec") == content);
}

TEST_F(Web, FirmwareUploaded) {
    const char* kRouter = "212";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string image(100000, '\x5a');
    std::filesystem::create_directories(dir.path() + "/fw/3");
    dir.write("fw/3/fw-1.2.bin", image);
    ASSERT_EQ(lab({"config", "reboot_down_time", "2"}).status, 0);
    const Outcome got = tool("zv_updatefw", {"-r", "3", "-f", "fw-1.2", "-d", dir.path() + "/fw", kRouter});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(stored(kRouter, "update_exec") == image);
    // The new image reboots the router, as a real one does: it answers
    // again after its down time, which the waiter waits out.
    const Answer during = request(std::atoi(kRouter), remote_process, "true");
    EXPECT_LT(during.result, 0);
    EXPECT_EQ(during.text, std::string("router ") + kRouter + " is rebooting");
    const Outcome ready = tool("zv_routerready", {"-t", "10", kRouter});
    EXPECT_EQ(ready.status, 0) << ready.err;
    EXPECT_TRUE(ready.out == "1\n" || ready.out == "2\n" || ready.out == "3\n") << ready.out;
}

TEST_F(Web, WrongStoredPasswordFailsTheUpload) {
    const char* kRouter = "213";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    write_config(kRouter);
    ASSERT_EQ(tool("zv_remotechange", {"-s", "not-the-password", kRouter}).status, 0);
    const Outcome got = upload(kRouter);
    EXPECT_EQ(got.status, 22) << got.err;  // curl's status for the 401
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/routers/" + kRouter + "/var/data/restore_exec.upload"));
}

TEST_F(Web, HttpsCheckedAgainstTheLabsAuthority) {
    const char* kSecureRouter = "214";
    add(kSecureRouter, "ssh");
    start(kSecureRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string content = write_config(kSecureRouter);
    const Outcome trusted = upload(kSecureRouter, {"CURL_CA_BUNDLE=" + dir.path() + "/ca/ca.crt"});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_TRUE(stored(kSecureRouter, "restore_exec") == content);
    // Without the lab's authority curl refuses the router's certificate.
    const Outcome untrusted = upload(kSecureRouter, {"CURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt"});
    EXPECT_EQ(untrusted.status, 60) << untrusted.err;
}

TEST_F(Web, AddressTakenByAnotherLab) {
    const char* kRouter = "217";
    add(kRouter);
    start(kRouter);
    if (IsSkipped() || HasFatalFailure()) return;
    const TempDir other;
    const std::vector<std::string> env = {"ZV_LAB_DIR=" + other.path()};
    ASSERT_EQ(run(bin("zvlab"), {"create"}, env).status, 0);
    ASSERT_EQ(run(bin("zvlab"), {"add", kRouter, "--address", address(kRouter)}, env).status, 0);
    const Outcome got = run(bin("zvlab"), {"web", "start", kRouter}, env);
    EXPECT_EQ(got.status, 2);
    EXPECT_NE(got.err.find("cannot listen on " + address(kRouter) + ":80: Address already in use"), std::string::npos)
        << got.err;
}

TEST_F(Web, RouterReadyWithTheRealPing) {
    const char* kRouter = "215";
    add(kRouter);
    const Outcome got = tool("zv_routerready", {"-t", "10", kRouter});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == "0\n" || got.out == "1\n") << got.out;
    EXPECT_EQ(got.err, "");
}

TEST_F(Web, MobileReadyOnceTheAddressIsSet) {
    const char* kRouter = "216";
    add(kRouter);
    std::thread later([this, kRouter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        lab({"mobile", kRouter, "10.64.0.2"});
    });
    const Outcome got = tool("zv_mobileready", {"-t", "20", kRouter});
    later.join();
    EXPECT_EQ(got.status, 0) << got.err;
    const int seconds = std::atoi(got.out.c_str());
    EXPECT_GE(seconds, 2);
    EXPECT_LE(seconds, 5);
    EXPECT_EQ(tool("zv_status", {kRouter, "ppp", "IP"}).out, "10.64.0.2");
}

}  // namespace
}  // namespace zvtest
