// Real routers, reached over SSH: adding one, its host key, its session.
#include <iostream>

#include "cspipe.h"
#include "disk.hpp"
#include "zvlab.hpp"

namespace zvlab {

int add_real(lab::Store& store, int router, const lab::Settings& settings) {
    // A simulated router of that id is gone first: its processes and its root.
    zv_reply reply;
    zv_call_running(zv_op_lab, router, zv_lab_forget, 0, nullptr, &reply);
    lab::remove_router_root(router_root(router).path());
    if (const lab::Status added = store.add_router(router, lab::RouterKind::ssh, settings, ""); !added)
        return fail(added);
    const bool v6 = settings.address.find(':') != std::string::npos;  // in brackets, as ssh writes it
    std::cout << "real router " << router << " at " << (v6 ? "[" + settings.address + "]" : settings.address) << ":"
              << settings.port << " over SSH\n";
    return 0;
}

int accept_key(const Args& args) {
    const int router = only_router(args, "accept-key");
    if (!router) return 1;
    if (const int said = router_in_lab(router)) return said;
    zv_reply reply;
    if (zv_call(zv_op_lab, router, zv_lab_accept_key, 0, nullptr, &reply) != 0 || reply.result != 0)
        return fail(reply.payload);
    std::cout << "router " << router << ": its key is the one the lab knows now\n";
    return 0;
}

int disconnect(const Args& args) {
    const int router = only_router(args, "disconnect");
    if (!router) return 1;
    {
        // Only a real router has a session to close.
        auto store = open_store();
        if (!store) return 2;
        const auto entry = store->entry(router);
        if (const int said = found_or_said(entry, router)) return said;
        if ((*entry)->kind == lab::RouterKind::simulated)
            return fail("router " + std::to_string(router) + " is simulated: it has no SSH session");
    }
    zv_reply reply;
    if (zv_call_running(zv_op_pipe, router, remote_close_conn, 0, nullptr, &reply) != 0 && !service_runs()) return 0;
    return reply.result == 0 ? 0 : fail(reply.payload);
}

}  // namespace zvlab
