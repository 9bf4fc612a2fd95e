// A PostgreSQL server of the tests' own: made with initdb in a scratch
// directory, listening on a Unix socket there and on a free loopback port,
// stopped when it goes. As root it runs as nobody, for PostgreSQL refuses
// to run as root. Logins over TCP need the password, which only a
// password file of the tests' own holds.
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace zvtest {

class PostgresqlServer {
public:
    static constexpr char kUser[] = "zvlab";

    PostgresqlServer() {
        if (geteuid() == 0) chown(dir_.path().c_str(), kNobody, kNobody);
        const std::string password = "pw-" + std::to_string(getpid());
        own(dir_.write("password", password + "\n"));
        passfile_ = dir_.write("pgpass", "127.0.0.1:*:*:" + std::string(kUser) + ":" + password + "\n");
        chmod(passfile_.c_str(), 0600);
        const Outcome made = as_server(program("initdb"), {"-D", data(), "-U", kUser, "--auth-local=trust",
                                                           "--auth-host=scram-sha-256", "--pwfile=" + dir_.path() + "/password",
                                                           "--no-sync", "-E", "UTF8", "--locale=C"});
        if (made.status != 0) {
            error = "initdb: " + made.out + made.err;
            return;
        }
        // Another copy of the suite may take a port between its test and
        // the server's start: try another.
        for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
            port_ = free_port();
            running_ = start();
        }
    }
    ~PostgresqlServer() {
        if (running_) stop();
    }
    PostgresqlServer(const PostgresqlServer&) = delete;
    PostgresqlServer& operator=(const PostgresqlServer&) = delete;

    bool running() const { return running_; }
    int port() const { return port_; }
    const std::string& socket_dir() const { return dir_.path(); }

    bool start() {
        const Outcome started =
            as_server(program("pg_ctl"), {"-D", data(), "-l", dir_.path() + "/log", "-w", "-t", "60", "-o",
                                          "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                                              " -c unix_socket_directories=" + dir_.path() + " -c fsync=off",
                                          "start"});
        if (started.status != 0) error = "pg_ctl start: " + started.out + started.err + read_file(dir_.path() + "/log");
        return running_ = started.status == 0;
    }
    bool stop() {
        for (const pid_t pid : frozen_) kill(pid, SIGCONT);  // a stopped backend would hold the stop up
        frozen_.clear();
        const Outcome stopped = as_server(program("pg_ctl"), {"-D", data(), "-m", "fast", "-w", "stop"});
        running_ = stopped.status != 0;
        return stopped.status == 0;
    }
    // Stops a backend of the server (SIGSTOP) as a hung one stands still;
    // the server continues it before it stops, whatever the test did.
    bool freeze(pid_t backend) {
        frozen_.push_back(backend);
        return kill(backend, SIGSTOP) == 0;
    }
    // A new database of the server, made as a lab's is (every byte kept as
    // given); its location over TCP, with the password from the tests'
    // password file.
    std::string database(const std::string& name) {
        const Outcome made = run(program("createdb"), {"-h", dir_.path(), "-p", std::to_string(port_), "-U", kUser,
                                                       "-E", "SQL_ASCII", "-T", "template0", name});
        if (made.status != 0) error = "createdb: " + made.err;
        return location(name);
    }
    std::string location(const std::string& name) const {
        return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/" + name +
               "?passfile=" + passfile_;
    }
    // The same database over the Unix socket, where the server trusts its users.
    std::string socket_location(const std::string& name) const {
        return "postgresql:///" + name + "?host=" + dir_.path() + "&port=" + std::to_string(port_) + "&user=" + kUser;
    }

    // Runs SQL (several statements, or one query) on a database of the
    // server as its owner, over the Unix socket; the first column of each
    // row the last statement gave. A failure is in `error`.
    std::vector<std::string> query(const std::string& name, const std::string& sql) {
        std::vector<std::string> column;
        const std::string conninfo = "host=" + dir_.path() + " port=" + std::to_string(port_) + " user=" + kUser +
                                     " dbname=" + name;
        PGconn* connection = PQconnectdb(conninfo.c_str());
        PGresult* result = PQstatus(connection) == CONNECTION_OK ? PQexec(connection, sql.c_str()) : nullptr;
        const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            error = "query on " + name + ": " + PQerrorMessage(connection);
        for (int row = 0; status == PGRES_TUPLES_OK && row < PQntuples(result); ++row)
            column.emplace_back(PQgetvalue(result, row, 0));
        PQclear(result);
        PQfinish(connection);
        return column;
    }

    std::string error;

private:
    static constexpr uid_t kNobody = 65534;

    static std::string program(const std::string& name) { return std::string(ZV_PG_BIN) + "/" + name; }
    std::string data() const { return dir_.path() + "/data"; }
    void own(const std::string& path) const {
        if (geteuid() == 0) chown(path.c_str(), kNobody, kNobody);
    }
    // Runs a server program as the server's user.
    Outcome as_server(const std::string& tool, std::vector<std::string> args) const {
        if (geteuid() != 0) return run(tool, args);
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", tool});
        return run("/usr/bin/setpriv", args);
    }
    static int free_port() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        close(fd);
        return ntohs(address.sin_port);
    }

    TempDir dir_;
    std::vector<pid_t> frozen_;
    std::string passfile_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace zvtest
