/* The floor of one command on a router: what a request cannot do with
   less, one dynamic C start that loads one shared library (the tool) and
   one `sh -c true` (the router's shell). */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

extern char** environ;
int bench_answer(void);

int main(void) {
    char* shell[] = {"sh", "-c", "true", NULL};
    pid_t pid;
    int status = 1;
    if (posix_spawn(&pid, "/bin/sh", NULL, NULL, shell, environ) != 0 || waitpid(pid, &status, 0) < 0) return 1;
    printf("floor %d\n", bench_answer());
    return status;
}
