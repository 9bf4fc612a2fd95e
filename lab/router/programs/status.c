/* status [-v] <category>: the router's status lines of a category,
   "name: value", each ending in CR LF. The lab keeps them in
   /var/status/<category>, one "name: value" line each (zvlab status); the
   mobile connection's state and address (ppp) are read from wwan0 itself.
   Compiled, as every zv_status runs it: one program load where the script
   took five. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lines.h"

/* What it was, and does in every case this program leaves to it. */
static const char script[] =
    "if [ \"$1\" = -v ]; then shift; fi\n"
    "category=$1\n"
    "case $category in\n"
    "'' | .* | */*) ;;\n"
    "ppp)\n"
    "    address=$(ip -4 -o address show dev wwan0 2>/dev/null | sed -n 's/.* inet \\([0-9.]*\\).*/\\1/p' | sed -n "
    "1p)\n"
    "    if [ -n \"$address\" ]; then state=up; else state=down address=Unassigned; fi\n"
    "    printf 'State: %s\\r\\nIP: %s\\r\\n' \"$state\" \"$address\"\n"
    "    if [ -f /var/status/ppp ]; then\n"
    "        grep -v -e '^State:' -e '^IP:' /var/status/ppp | sed 's/\\r*$/\\r/'\n"
    "    fi\n"
    "    exit 0\n"
    "    ;;\n"
    "*)\n"
    "    if [ -f \"/var/status/$category\" ]; then\n"
    "        exec sed 's/\\r*$/\\r/' \"/var/status/$category\"\n"
    "    fi\n"
    "    ;;\n"
    "esac\n"
    "echo \"status: unknown category: $category\" >&2\n"
    "exit 1\n";

/* The first IPv4 address of wwan0, as ip lists them, into `address`
   (empty: none, or no wwan0); -1 when netlink does not answer. */
static int mobile_address(char* address, size_t size) {
    address[0] = '\0';
    const unsigned index = if_nametoindex("wwan0");
    if (index == 0) return 0;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    struct {
        struct nlmsghdr header;
        struct ifaddrmsg message;
    } ask = {{NLMSG_LENGTH(sizeof(struct ifaddrmsg)), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 1, 0},
             {.ifa_family = AF_INET}};
    int answered = send(fd, &ask, sizeof ask, 0) == (ssize_t)sizeof ask ? 0 : -1;
    static char buffer[32768];
    for (int done = answered; !done;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        size_t left = (size_t)got;
        for (struct nlmsghdr* part = (struct nlmsghdr*)buffer; NLMSG_OK(part, left); part = NLMSG_NEXT(part, left)) {
            if (part->nlmsg_type == NLMSG_DONE || part->nlmsg_type == NLMSG_ERROR) {
                done = 1;
                answered = part->nlmsg_type == NLMSG_DONE ? 1 : -1;
                break;
            }
            const struct ifaddrmsg* entry = NLMSG_DATA(part);
            if (part->nlmsg_type != RTM_NEWADDR || entry->ifa_index != index || address[0]) continue;
            const struct rtattr *local = NULL, *peer = NULL;
            size_t attributes = IFA_PAYLOAD(part);
            for (const struct rtattr* at = IFA_RTA(entry); RTA_OK(at, attributes); at = RTA_NEXT(at, attributes)) {
                if (at->rta_type == IFA_LOCAL) local = at;
                if (at->rta_type == IFA_ADDRESS) peer = at;
            }
            const struct rtattr* shown = local ? local : peer;
            if (shown && RTA_PAYLOAD(shown) == 4) inet_ntop(AF_INET, RTA_DATA(shown), address, (socklen_t)size);
        }
    }
    close(fd);
    return answered == 1 ? 0 : -1;
}

/* ppp: the state and address, then the lines the lab keeps, but for its
   own State and IP; 1 when the script must do it. */
static int mobile(void) {
    char address[INET_ADDRSTRLEN];
    struct text kept = {NULL, 0};
    const int has_file = zv_is_file("/var/status/ppp");
    /* A file with a NUL byte is binary to grep, which says so its own way. */
    if (mobile_address(address, sizeof address) != 0 || (has_file && zv_read_file("/var/status/ppp", &kept) != 0) ||
        memchr(kept.data ? kept.data : "", '\0', kept.size))
        return 1;
    zv_put("State: ", 7);
    zv_put(address[0] ? "up" : "down", address[0] ? 2 : 4);
    zv_put("\r\nIP: ", 6);
    const char* shown = address[0] ? address : "Unassigned";
    zv_put(shown, strlen(shown));
    zv_put("\r\n", 2);
    for (size_t at = 0; at < kept.size;) {
        const char* line = kept.data + at;
        const char* end = memchr(line, '\n', kept.size - at);
        const size_t length = end ? (size_t)(end - line) : kept.size - at;
        const int own = (length >= 6 && memcmp(line, "State:", 6) == 0) || (length >= 3 && memcmp(line, "IP:", 3) == 0);
        size_t shown_length = length;
        while (!own && shown_length > 0 && line[shown_length - 1] == '\r') --shown_length;
        if (!own) zv_put(line, shown_length), zv_put("\r\n", 2);  /* grep ends every line it prints */
        at += length + 1;
    }
    zv_flush();
    return 0;
}

int main(int argc, char** argv) {
    const int first = argc > 1 && strcmp(argv[1], "-v") == 0 ? 2 : 1;
    const char* category = first < argc ? argv[first] : "";
    /* echo reads backslashes as escapes: the script's own echo says those. */
    if (strchr(category, '\\')) return zv_fallback(script, "status", argc, argv);
    if (*category == '\0' || *category == '.' || strchr(category, '/')) {
        fprintf(stderr, "status: unknown category: %s\n", category);
        return 1;
    }
    if (strcmp(category, "ppp") == 0) return mobile() == 0 ? 0 : zv_fallback(script, "status", argc, argv);
    char path[4096];
    struct text lines;
    if (snprintf(path, sizeof path, "/var/status/%s", category) >= (int)sizeof path || !zv_is_file(path)) {
        fprintf(stderr, "status: unknown category: %s\n", category);
        return 1;
    }
    if (zv_read_file(path, &lines) != 0) return zv_fallback(script, "status", argc, argv);
    zv_put_lines(lines.data, lines.size);
    zv_flush();
    return 0;
}
