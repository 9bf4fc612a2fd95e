/* Which directory the default lab is: for the C clients and the lab's own
   programs alike, so that they all find the same lab. */
#ifndef ZV_LAB_DEFAULT_LAB_H
#define ZV_LAB_DEFAULT_LAB_H

#include <errno.h>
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
   whose, and how to make a lab of one's own. A lab serves its owner alone. */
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
    char uid[32];
    snprintf(uid, sizeof uid, "user %u", (unsigned)info.st_uid);
    snprintf(message, size, "the lab at %s is %s's, and serves its owner alone; %s", dir,
             owner ? owner->pw_name : uid, own);
    return 1;
}

#endif
