/* Preloaded into the tests' sshd: in a user namespace of an ordinary user
   supplementary groups cannot be set (setgroups is denied there) and the
   namespace has one group anyway, so setting them is taken as done. */
#define _GNU_SOURCE
#include <grp.h>
#include <stddef.h>

int setgroups(size_t size, const gid_t* list) {
    (void)size;
    (void)list;
    return 0;
}

int initgroups(const char* user, gid_t group) {
    (void)user;
    (void)group;
    return 0;
}
