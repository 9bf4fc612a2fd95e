// A router's web interface: zvweb, which the lab service starts, keeps
// running and stops when asked, and the certificates of the lab's own
// authority that its HTTPS shows.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "spawn.hpp"
#include "wire.h"
#include "zvlab.hpp"

namespace zvlab {
namespace {

// The lab's own certificate authority, made once.
lab::Status ensure_authority() {
    const std::string dir = layout().ca_dir();
    if (access(layout().ca_cert().c_str(), F_OK) == 0) return {};
    mkdir(dir.c_str(), 0700);
    if (lab::run_quietly({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:prime256v1",
                          "-nodes",
                          "-keyout",
                          layout().ca_key(),
                          "-out",
                          layout().ca_cert(),
                          "-days",
                          "3650",
                          "-subj",
                          "/CN=zarvel lab authority",
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"}) != 0)
        return lab::Failure{"openssl could not make the lab's authority in " + dir};
    return {};
}

// A certificate for the router's address, signed by the lab's authority.
lab::Status make_certificate(const lab::RouterRoot& root, const std::string& address) {
    const std::string key = root / lab::in_router::kWebKey, csr = root / lab::in_router::kWebCsr;
    if (lab::run_quietly({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + address, "-addext",
                          "subjectAltName=IP:" + address}) != 0 ||
        lab::run_quietly({"openssl", "x509", "-req", "-in", csr, "-CA", layout().ca_cert(), "-CAkey", layout().ca_key(),
                          "-CAcreateserial", "-days", "825", "-copy_extensions", "copy", "-out",
                          root / lab::in_router::kWebCert}) != 0)
        return lab::Failure{"openssl could not make a certificate for " + address};
    return {};
}

// The web interface's process, when it runs: zvweb holds the lock of its
// web directory for as long as it runs and keeps its pid in it. A process
// that ended (a zombie too) holds no lock, and another process that got
// its pid holds this one neither.
pid_t web_pid(int router) {
    const int fd = ::open(router_root(router).web_lock().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    pid_t pid = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[32] = {};
        if (read(fd, text, sizeof text - 1) > 0) pid = std::atoi(text);
    }
    close(fd);
    return pid > 0 ? pid : 0;
}

// The service starts zvweb for the router, once it says it serves, and
// keeps it running until it is stopped.
lab::Status start_web(int router) {
    std::string answer;
    if (!ask_service(zv_lab_web_start, router, 0, answer)) return lab::Failure{answer};
    return {};
}

int web_start(int router) {
    const lab::RouterRoot root = router_root(router);
    mkdir((root / lab::in_router::kWeb).c_str(), 0700);
    if (web_pid(router)) {
        std::cout << "the web interface of router " << router << " runs already\n";
        return 0;
    }
    auto store = open_store();
    if (!store) return 2;
    const auto entry = store->entry(router);
    if (const int said = found_or_said(entry, router)) return said;
    const std::string address = (*entry)->settings.address;
    const bool https = (*entry)->settings.web_over_https();
    store.reset();
    if (https) {
        if (lab::Status made = ensure_authority(); !made) return fail(made);
        if (lab::Status made = make_certificate(root, address); !made) return fail(made);
    }
    if (lab::Status started = start_web(router); !started) return fail(started);
    std::cout << "web interface of router " << router << " on http://" << address << "/"
              << (https ? " and https://" + address + "/" : "") << "\n";
    return 0;
}

}  // namespace

int web_stop(int router) {
    std::string answer;
    if (!ask_service(zv_lab_web_stop, router, 0, answer, false) && service_runs()) return fail(answer);
    // One that an earlier service started and left behind, killed, runs on unsupervised.
    const pid_t pid = web_pid(router);
    if (!pid) return 0;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && web_pid(router); ++i) usleep(50000);
    return web_pid(router) ? fail("the web interface of router " + std::to_string(router) + " did not stop") : 0;
}

int web(const Args& args) {
    if (args.size() != 2 || (args[0] != "start" && args[0] != "stop")) return usage("web start|stop <id>");
    const Known known = known_router(args[1], "web " + args[0]);
    if (!known.router) return known.status;
    return args[0] == "start" ? web_start(known.router) : web_stop(known.router);
}

}  // namespace zvlab
