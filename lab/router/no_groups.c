/* Preloaded into tcpdump, in a router and in the control host: in the user
   namespace of an ordinary user's lab supplementary groups cannot be set
   (setgroups is denied there) and the namespace has one group anyway, so
   tcpdump's drop to root's own groups is taken as done. Anywhere else the
   call is made as asked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>

static int groups_denied(void) {
    char state[16] = "";
    FILE* file = fopen("/proc/self/setgroups", "re");
    if (!file) return 0;
    const int read = fgets(state, sizeof state, file) != NULL;
    fclose(file);
    return read && strncmp(state, "deny", 4) == 0;
}

int setgroups(size_t size, const gid_t* list) {
    int (*real)(size_t, const gid_t*);
    *(void**)&real = dlsym(RTLD_NEXT, "setgroups"); /* as dlsym(3) shows: no cast between pointer kinds */
    if (real && real(size, list) == 0) return 0;
    return groups_denied() ? 0 : (errno = EPERM, -1);
}

int initgroups(const char* user, gid_t group) {
    int (*real)(const char*, gid_t);
    *(void**)&real = dlsym(RTLD_NEXT, "initgroups");
    if (real && real(user, group) == 0) return 0;
    return groups_denied() ? 0 : (errno = EPERM, -1);
}
