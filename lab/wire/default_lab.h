/* Which directory the default lab is: for the C clients and the lab's own
   programs alike, so that they all find the same lab. */
#ifndef ZV_LAB_DEFAULT_LAB_H
#define ZV_LAB_DEFAULT_LAB_H

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wire.h"

/* Whether nothing is at path; a path that cannot be looked at (another
   user's lab) is taken to be there. */
static inline int zv_nothing_at(const char* path) {
    struct stat info;
    return stat(path, &info) != 0 && errno == ENOENT;
}

/* The new place, unless it holds no lab and the old place does. */
static inline const char* zv_default_lab_dir(void) {
    if (zv_nothing_at(ZV_DEFAULT_LAB_DIR "/lab.db") && zv_nothing_at(ZV_DEFAULT_LAB_CONFIG) &&
        (!zv_nothing_at(ZV_OLD_LAB_DIR "/lab.db") || !zv_nothing_at(ZV_OLD_LAB_DIR "/lab.conf")))
        return ZV_OLD_LAB_DIR;
    return ZV_DEFAULT_LAB_DIR;
}

/* The lab of this process: $ZV_LAB_DIR, or the default one. */
static inline const char* zv_lab_dir(void) {
    const char* dir = getenv("ZV_LAB_DIR");
    return dir && *dir ? dir : zv_default_lab_dir();
}

/* Whether the lab directory is another user's: then the message says
   whose, and what to do instead: root runs the command as the owner, any
   other user makes a lab of their own. A lab serves its owner alone, root
   included: what root would make there, and the links it would follow
   there, are the owner's to plant. */
static inline int zv_foreign_lab(const char* dir, char* message, size_t size) {
    static const char own[] = "make a lab of your own with: export ZV_LAB_DIR=$HOME/lab; zvlab create";
    struct stat info;
    if (stat(dir, &info) != 0) {
        if (errno != EACCES) return 0;
        snprintf(message, size, "the lab at %s is not yours to reach; %s", dir, own);
        return 1;
    }
    if (info.st_uid == geteuid()) return 0;
    const struct passwd* owner = getpwuid(info.st_uid);
    /* How root runs the command as the owner: by name, or by number. */
    char name[64], as_owner[160];
    const char* program = program_invocation_short_name;
    if (owner) {
        snprintf(name, sizeof name, "%s", owner->pw_name);
        snprintf(as_owner, sizeof as_owner, "run it as its owner: runuser -u %s -- %s ...", name, program);
    } else {
        snprintf(name, sizeof name, "user %u", (unsigned)info.st_uid);
        snprintf(as_owner, sizeof as_owner, "run it as its owner: setpriv --reuid=%u --regid=%u --clear-groups %s ...",
                 (unsigned)info.st_uid, (unsigned)info.st_gid, program);
    }
    snprintf(message, size, "the lab at %s is %s's, and serves its owner alone; %s", dir, name,
             geteuid() == 0 ? as_owner : own);
    return 1;
}

/* Whether something else stands at one of the lab's own paths: a link,
   which the lab never makes, or what is not the owner's (this process's,
   once the lab is known to be its own), or no directory where the lab
   keeps one. Then the message names the path; nothing there is followed. */
static inline int zv_planted(const char* path, int directory, char* message, size_t size) {
    struct stat info;
    if (lstat(path, &info) != 0) return 0; /* not there: the lab makes it */
    if (S_ISLNK(info.st_mode))
        snprintf(message, size, "%s is a symbolic link, which the lab never makes: refused", path);
    else if (info.st_uid != geteuid() || (directory && !S_ISDIR(info.st_mode)))
        snprintf(message, size, "%s is not %s: refused", path,
                 directory ? "a directory of the lab owner's own" : "the lab owner's own");
    else
        return 0;
    return 1;
}

/* Whether a client may not reach the lab: it is another user's, or its
   service's directory is not the one the lab makes. Then the message says
   why. */
static inline int zv_unusable_lab(const char* dir, char* message, size_t size) {
    char service[PATH_MAX];
    snprintf(service, sizeof service, "%s/%s", dir, ZV_SERVICE_DIR);
    return zv_foreign_lab(dir, message, size) || zv_planted(service, 1, message, size);
}

#endif
