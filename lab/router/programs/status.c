/* status [-v] <category>: the router's status lines of a category,
   "name: value", each ending in CR LF. The lab keeps them in
   /var/status/<category>, one "name: value" line each (zvlab status); the
   mobile connection's state and address (ppp) are read from wwan0 itself.
   Compiled, as every zv_status runs it: one program load where the script
   took five. */
#include <asm/unistd.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>

#include <sys/socket.h> /* its constants alone: nothing of the C library is called */

#include "bare.h"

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

/* A number in decimal, after `into`; where it ends. */
static char* decimal(char* into, unsigned value) {
    char digits[4];
    int count = 0;
    do digits[count++] = (char)('0' + value % 10), value /= 10;
    while (value);
    while (count) *into++ = digits[--count];
    return into;
}

/* wwan0's index, as ip finds the device: 0 when there is none. */
static unsigned mobile_index(void) {
    const long fd = zv_syscall(__NR_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, 0, 0, 0);
    if (fd < 0) return 0;
    struct ifreq device = {0};
    memcpy(device.ifr_name, "wwan0", 6);
    const long found = zv_syscall(__NR_ioctl, fd, SIOCGIFINDEX, (long)&device, 0, 0, 0);
    zv_syscall(__NR_close, fd, 0, 0, 0, 0, 0);
    return found == 0 ? (unsigned)device.ifr_ifindex : 0;
}

/* The first IPv4 address of wwan0, as ip lists them, into `address`
   (empty: none, or no wwan0); -1 when netlink does not answer. */
static int mobile_address(char address[16]) {
    address[0] = '\0';
    const unsigned index = mobile_index();
    if (index == 0) return 0;
    const long fd = zv_syscall(__NR_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE, 0, 0, 0);
    if (fd < 0) return -1;
    struct {
        struct nlmsghdr header;
        struct ifaddrmsg message;
    } ask = {{NLMSG_LENGTH(sizeof(struct ifaddrmsg)), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 1, 0},
             {.ifa_family = AF_INET}};
    int answered = zv_syscall(__NR_sendto, fd, (long)&ask, sizeof ask, 0, 0, 0) == (long)sizeof ask ? 0 : -1;
    static char buffer[32768] __attribute__((aligned(8)));
    while (answered == 0) {
        const long got = zv_syscall(__NR_recvfrom, fd, (long)buffer, sizeof buffer, 0, 0, 0);
        if (got <= 0) break;
        unsigned left = (unsigned)got;
        for (struct nlmsghdr* part = (struct nlmsghdr*)buffer; NLMSG_OK(part, left); part = NLMSG_NEXT(part, left)) {
            if (part->nlmsg_type == NLMSG_DONE || part->nlmsg_type == NLMSG_ERROR) {
                answered = part->nlmsg_type == NLMSG_DONE ? 1 : -1;
                break;
            }
            const struct ifaddrmsg* entry = NLMSG_DATA(part);
            if (part->nlmsg_type != RTM_NEWADDR || entry->ifa_index != index || address[0]) continue;
            const struct rtattr *local = 0, *peer = 0;
            unsigned attributes = IFA_PAYLOAD(part);
            for (const struct rtattr* at = IFA_RTA(entry); RTA_OK(at, attributes); at = RTA_NEXT(at, attributes)) {
                if (at->rta_type == IFA_LOCAL) local = at;
                if (at->rta_type == IFA_ADDRESS) peer = at;
            }
            const struct rtattr* shown = local ? local : peer;
            if (!shown || RTA_PAYLOAD(shown) != 4) continue;
            const unsigned char* bytes = RTA_DATA(shown);
            char* end = address;
            for (int i = 0; i < 4; ++i) {
                if (i) *end++ = '.';
                end = decimal(end, bytes[i]);
            }
            *end = '\0';
        }
    }
    zv_syscall(__NR_close, fd, 0, 0, 0, 0, 0);
    return answered == 1 ? 0 : -1;
}

/* ppp: the state and address, then the lines the lab keeps, but for its
   own State and IP; 1 when the script must do it. */
static int mobile(void) {
    char address[16];
    struct text kept = {0, 0};
    const int has_file = zv_is_file("/var/status/ppp");
    /* A file with a NUL byte is binary to grep, which says so its own way. */
    if (mobile_address(address) != 0 || (has_file && zv_read_file("/var/status/ppp", &kept) != 0) ||
        zv_find(kept.data, kept.size, '\0'))
        return 1;
    zv_puts(address[0] ? "State: up\r\nIP: " : "State: down\r\nIP: ");
    zv_puts(address[0] ? address : "Unassigned");
    zv_put("\r\n", 2);
    for (size_t at = 0; at < kept.size;) {
        const char* line = kept.data + at;
        const char* end = zv_find(line, kept.size - at, '\n');
        const size_t length = end ? (size_t)(end - line) : kept.size - at;
        const int own = (length >= 6 && line[0] == 'S' && line[1] == 't' && line[2] == 'a' && line[3] == 't' &&
                         line[4] == 'e' && line[5] == ':') ||
                        (length >= 3 && line[0] == 'I' && line[1] == 'P' && line[2] == ':');
        size_t shown = length;
        while (!own && shown > 0 && line[shown - 1] == '\r') --shown;
        if (!own) zv_put(line, shown), zv_put("\r\n", 2); /* grep ends every line it prints */
        at += length + 1;
    }
    return 0;
}

int zv_main(int argc, char** argv, char** envp) {
    const int first = argc > 1 && zv_equal(argv[1], "-v") ? 2 : 1;
    const char* category = first < argc ? argv[first] : "";
    /* echo reads backslashes as escapes: the script's own echo says those. */
    if (zv_holds(category, '\\')) return zv_fallback(script, "status", argc, argv, envp);
    static char path[4096] = "/var/status/";
    const size_t size = zv_length(category), prefix = sizeof "/var/status/" - 1;
    if (*category == '\0' || *category == '.' || zv_holds(category, '/') || size >= sizeof path - prefix) {
        zv_error("status: unknown category: ", category, "\n");
        return 1;
    }
    if (zv_equal(category, "ppp")) return mobile() == 0 ? 0 : zv_fallback(script, "status", argc, argv, envp);
    memcpy(path + prefix, category, size + 1);
    struct text lines;
    if (!zv_is_file(path)) {
        zv_error("status: unknown category: ", category, "\n");
        return 1;
    }
    if (zv_read_file(path, &lines) != 0) return zv_fallback(script, "status", argc, argv, envp);
    zv_put_lines(lines.data, lines.size);
    return 0;
}
