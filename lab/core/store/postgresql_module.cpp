// The PostgreSQL driver, loaded from its module the first time a program
// opens a store on a server: <prefix>/libexec/zarvel beside the lab's
// other programs, found from this program's own place as they are.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "driver.hpp"
#include "settings.hpp"
#include "spawn.hpp"

namespace lab {
namespace {

// The module's entry, or why it cannot be had; loaded once, and kept.
struct Module {
    PostgresqlEntry entry = nullptr;
    std::string why;
};

const Module& module() {
    static const Module loaded = [] {
        Module found;
        // A program of <prefix>/bin or sbin, or one of libexec/zarvel itself.
        std::string path = lab_program(kPostgresqlModule);
        if (access(path.c_str(), R_OK) != 0) {
            std::string self = lab_program("");
            char* exe = realpath("/proc/self/exe", nullptr);
            if (exe) self = std::string(exe, std::string(exe).rfind('/') + 1), std::free(exe);
            path = self + kPostgresqlModule;
        }
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            found.why = "cannot load its driver " + path + ": " + (why ? why : "unknown error");
            return found;
        }
        found.entry = reinterpret_cast<PostgresqlEntry>(dlsym(handle, kPostgresqlEntry));
        if (!found.entry) found.why = "cannot load its driver " + path + ": it has no " + kPostgresqlEntry;
        return found;
    }();
    return loaded;
}

}  // namespace

Result<std::unique_ptr<Driver>> postgresql_driver(const std::string& location, const std::string& role) {
    const Module& loaded = module();
    if (!loaded.entry) return Failure{"cannot use the lab store " + shown_location(location) + ": " + loaded.why};
    return loaded.entry({.location = location,
                         .shown = shown_location(location),
                         .application = std::string(program_invocation_short_name) + (role.empty() ? "" : " " + role),
                         .deadline_seconds = [] { return LabSettings::current()[Key::store_connect_timeout]; }});
}

}  // namespace lab
