/* The client side of the lab service: connect, start the service when none
   runs, send one request, read its reply. Every tool loads this on every
   call, so it is plain C on libc alone. */
#define _GNU_SOURCE
#include "client.h"
#include "codec.h"
#include "cspipe.h"
#include "default_lab.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static void put(struct zv_reply* reply, int32_t result, const char* format, va_list args) {
    const int size = vsnprintf(reply->payload, sizeof reply->payload, format, args);
    reply->result = result;
    reply->count = 0;
    reply->length = size < 0 ? 0 : (uint32_t)size < sizeof reply->payload ? (uint32_t)size : sizeof reply->payload - 1;
}

/* No answer: the service could not be reached, or went away. */
static void say(struct zv_reply* reply, const char* format, ...) {
    va_list args;
    va_start(args, format);
    put(reply, -1, format, args);
    va_end(args);
}

/* A request refused before it is sent is an answer all the same: a
   positive result, as the service gives for its own refusals. */
static void refuse(struct zv_reply* reply, const char* format, ...) {
    va_list args;
    va_start(args, format);
    put(reply, ZV_WIRE_REFUSED, format, args);
    va_end(args);
}

static const char* lab_dir(void) {
    const char* dir = getenv("ZV_LAB_DIR");
    return dir && *dir ? dir : zv_default_lab_dir();
}

/* Why the lab may not be reached (root's calls included), as
   zv_unusable_lab says; 0 when it may. */
static int say_unusable(struct zv_reply* reply, const char* dir) {
    char message[PATH_MAX + 512];
    if (!zv_unusable_lab(dir, message, sizeof message)) return 0;
    say(reply, "%s", message);
    return 1;
}

/* Whether the service at the other end runs as this process's user: a
   service serves its own user alone, and closes on any other unanswered. */
static int say_other_service(struct zv_reply* reply, int fd, const char* dir) {
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid == geteuid()) return 0;
    const struct passwd* user = getpwuid(peer.uid);
    char name[64];
    if (user)
        snprintf(name, sizeof name, "%s", user->pw_name);
    else
        snprintf(name, sizeof name, "user %u", (unsigned)peer.uid);
    say(reply, "the lab service of %s runs as %s, and serves that user alone", dir, name);
    return 1;
}

/* A connection to the service's socket, or -1 with errno set. A path too
   long for a socket address is reached through its directory's descriptor. */
static int connect_socket(const char* dir) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    int dir_fd = -1;
    if (snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir, ZV_SERVICE_SOCKET) >=
        (int)sizeof address.sun_path) {
        char service[PATH_MAX];
        snprintf(service, sizeof service, "%s/%s", dir, ZV_SERVICE_DIR);
        dir_fd = open(service, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return -1;
        snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/socket", dir_fd);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int connected = fd < 0 ? -1 : connect(fd, (struct sockaddr*)&address, sizeof address);
    const int error = errno;
    if (dir_fd >= 0) close(dir_fd);
    if (connected != 0 && fd >= 0) close(fd);
    errno = error;
    return connected == 0 ? fd : -1;
}

/* The service program stands at <prefix>/sbin/zvlabd, and this code in
   <prefix>/lib, <prefix>/bin or <prefix>/libexec/zarvel: in the build tree
   as where it is installed. */
static const char here_marker;

static void service_program(char* path, size_t size) {
    Dl_info info;
    char here[PATH_MAX];
    /* In a program that links this code in, dladdr names the program as
       it was started, perhaps found through PATH: /proc/self/exe is where. */
    const char* file = dladdr(&here_marker, &info) && info.dli_fname ? info.dli_fname : NULL;
    if (file && !strchr(file, '/')) file = "/proc/self/exe";
    if (file && realpath(file, here)) {
        for (int up = 0; up < 3; ++up) {
            char* slash = strrchr(here, '/');
            if (!slash) break;
            *slash = '\0';
            if (up > 0 && snprintf(path, size, "%s/sbin/zvlabd", here) < (int)size && access(path, X_OK) == 0) return;
        }
    }
    snprintf(path, size, "%s", ZV_SERVICE_PROGRAM);
}

/* Starts the service in the background and waits until it accepts
   requests, or says why it could not start. */
static int start_service(const char* dir, struct zv_reply* reply) {
    char program[PATH_MAX];
    service_program(program, sizeof program);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return say(reply, "cannot start the lab service: %s", strerror(errno)), -1;

    /* Nothing of the caller's reaches the service: not its descriptors,
       signal settings or environment, but for the lab it names. */
    char lab_env[PATH_MAX + 16], home_env[PATH_MAX + 16], agent_env[PATH_MAX + 16];
    snprintf(lab_env, sizeof lab_env, "ZV_LAB_DIR=%s", dir);
    char* envp[9] = {lab_env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    int envc = 2;
    const char* home = getenv("HOME");
    if (home) snprintf(home_env, sizeof home_env, "HOME=%s", home), envp[envc++] = home_env;
    /* The lab owner's keys and agent, for real routers reached over SSH. */
    const char* agent = getenv("SSH_AUTH_SOCK");
    if (agent) snprintf(agent_env, sizeof agent_env, "SSH_AUTH_SOCK=%s", agent), envp[envc++] = agent_env;
    static const char* const kept[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    static char sanitizer_env[3][1024];
    for (int i = 0; i < 3; ++i) {
        const char* value = getenv(kept[i]);
        if (value && snprintf(sanitizer_env[i], sizeof sanitizer_env[i], "%s=%s", kept[i], value) < 1024)
            envp[envc++] = sanitizer_env[i];
    }
    envp[envc] = NULL;
    char* argv[] = {"zvlabd", "--background", "--ready-fd", "3", NULL};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(ready[1]);
    if (spawned != 0) {
        close(ready[0]);
        return say(reply, "cannot start the lab service %s: %s", program, strerror(spawned)), -1;
    }
    /* It forks into the background and ends at once; the service itself
       says "ok" once it accepts, or why it cannot, and closes the pipe. */
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    char said[512];
    size_t got = 0;
    for (ssize_t n; got < sizeof said - 1 &&
                    ((n = read(ready[0], said + got, sizeof said - 1 - got)) > 0 || (n < 0 && errno == EINTR));)
        if (n > 0) got += (size_t)n;
    close(ready[0]);
    said[got] = '\0';
    if (strcmp(said, "ok\n") == 0) return 0;
    if (got && said[got - 1] == '\n') said[got - 1] = '\0';
    if (got) return say(reply, "the lab service did not start: %s", said), -1;
    return say(reply, "the lab service did not start: see %s/%s", dir, ZV_SERVICE_LOG), -1;
}

/* A connection to the lab's service, started first when none runs: one
   client at a time starts it, the others wait on the lock and connect. */
static int connect_service(struct zv_reply* reply, int start) {
    const char* dir = lab_dir();
    if (say_unusable(reply, dir)) return -1;
    int fd = connect_socket(dir);
    if (fd >= 0) return fd;
    if (!start) return say(reply, "no lab service runs for %s", dir), -1;
    if (errno != ENOENT && errno != ECONNREFUSED)
        return say(reply, "cannot reach the lab service of %s: %s", dir, strerror(errno)), -1;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", dir, ZV_SERVICE_START_LOCK);
    const int lock = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
        if (errno == ENOENT) return say(reply, "no lab at %s (create it with: zvlab create)", dir), -1;
        return say(reply, "cannot open %s: %s", path, strerror(errno)), -1;
    }
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    fd = connect_socket(dir);
    if (fd < 0 && start_service(dir, reply) == 0) {
        fd = connect_socket(dir);
        if (fd < 0) say(reply, "cannot reach the lab service of %s: %s", dir, strerror(errno));
    }
    close(lock);
    return fd;
}

/* Sends every part; the descriptors given go along with the first bytes. */
static int send_all(int fd, struct iovec* parts, int count, const int* fds, int fd_count) {
    union zv_fd_room room;
    while (count > 0) {
        struct msghdr message = {.msg_iov = parts, .msg_iovlen = (size_t)count};
        zv_attach_fds(&message, &room, fds, (size_t)fd_count);
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        fd_count = 0;
        for (; count > 0 && (size_t)sent >= parts->iov_len; ++parts, --count) sent -= (ssize_t)parts->iov_len;
        if (count > 0) {
            parts->iov_base = (char*)parts->iov_base + sent;
            parts->iov_len -= (size_t)sent;
        }
    }
    return 0;
}

static int receive_all(int fd, void* into, size_t size) {
    char* at = into;
    while (size > 0) {
        const ssize_t got = recv(fd, at, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        at += got;
        size -= (size_t)got;
    }
    return 0;
}

/* A command's answer may come from the router itself (the service handed
   it the connection): the service closes its end once the request is in
   its log, so the caller waits for that end, a while at most, and a script
   that reads the log after a tool finds the tool's request there. */
static void await_end(int fd) {
    struct pollfd end = {.fd = fd, .events = POLLIN | POLLRDHUP};
    char byte;
    while (poll(&end, 1, 2000) < 0 && errno == EINTR) {
    }
    while (recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

static int call(int start, uint32_t op, int32_t router, int32_t code, int32_t key, const char* text, const int* fds,
                int fd_count, struct zv_reply* reply) {
    const size_t length = text ? strlen(text) : 0;
    if (length > ZV_WIRE_MAX_TEXT) return refuse(reply, "request text longer than %u bytes", ZV_WIRE_MAX_TEXT), 0;
    const int fd = connect_service(reply, start);
    if (fd < 0) return -1;
    if (say_other_service(reply, fd, lab_dir())) return close(fd), -1;
    struct zv_wire_request request = {ZV_WIRE_VERSION, op, router, code, key, text ? (uint32_t)length : ZV_WIRE_NULL};
    struct zv_wire_reply header;
    struct iovec parts[2] = {{&request, sizeof request}, {(void*)text, length}};
    const int answered = send_all(fd, parts, text ? 2 : 1, fds, fd_count) == 0 &&
                         receive_all(fd, &header, sizeof header) == 0 && zv_reply_header_valid(&header) &&
                         receive_all(fd, reply->payload, header.length) == 0;
    if (answered && op == zv_op_pipe && code == remote_process) await_end(fd);
    close(fd);
    if (!answered) return say(reply, "the lab service of %s ended during the request", lab_dir()), -1;
    reply->result = header.result;
    reply->count = header.count;
    reply->length = header.length;
    reply->payload[header.length] = '\0';
    return 0;
}

int zv_call(uint32_t op, int32_t router, int32_t code, int32_t key, const char* text, struct zv_reply* reply) {
    return call(1, op, router, code, key, text, NULL, 0, reply);
}

int zv_call_running(uint32_t op, int32_t router, int32_t code, int32_t key, const char* text, struct zv_reply* reply) {
    return call(0, op, router, code, key, text, NULL, 0, reply);
}

int zv_shell(int32_t router, const char* term, int terminal, struct zv_reply* reply) {
    return call(1, zv_op_shell, router, 0, 0, term, &terminal, 1, reply);
}
