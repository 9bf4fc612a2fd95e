/* zv_measure: runs commands many times, taking turns so that all of them
   meet the same machine, and prints for each, on a line of its own, the
   median wall time of one whole run (start to reaped) in microseconds and
   the largest peak resident memory of a run in KiB. Commands are separated
   by ":::"; their output goes to /dev/null. With -p first ("paired"), each
   line also holds the median of the ratios of a run's time to the first
   command's in the same turn, which the machine's load moves least.

   It is linked statically and kept small: a child started with vfork
   counts its parent's memory until it executes, so a large parent would
   hide the figures of small tools. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#define MAX_COMMANDS 32
#define MAX_RUNS 10000

extern char** environ;

static int by_value(const void* a, const void* b) {
    const long x = *(const long*)a, y = *(const long*)b;
    return (x > y) - (x < y);
}

static int by_ratio(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    const int paired = argc > 1 && strcmp(argv[1], "-p") == 0;
    argc -= paired;
    argv += paired;
    if (argc < 3) {
        fputs("usage: zv_measure [-p] <runs> <program> [<argument>...] [::: <program> ...]\n", stderr);
        return 1;
    }
    int runs = atoi(argv[1]);
    if (runs < 1) runs = 1;
    if (runs > MAX_RUNS) runs = MAX_RUNS;

    char** commands[MAX_COMMANDS];
    int count = 0;
    commands[count++] = argv + 2;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], ":::") != 0) continue;
        argv[i] = NULL;
        if (count == MAX_COMMANDS || i + 1 == argc) {
            fputs("zv_measure: too many or empty commands\n", stderr);
            return 1;
        }
        commands[count++] = argv + i + 1;
    }

    static long micros[MAX_COMMANDS][MAX_RUNS];
    static double ratios[MAX_RUNS];
    long peak[MAX_COMMANDS] = {0}, figures[MAX_COMMANDS][2];
    double median_ratio[MAX_COMMANDS];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int run = 0; run < runs; ++run) {
        for (int c = 0; c < count; ++c) {
            struct timespec start, end;
            clock_gettime(CLOCK_MONOTONIC, &start);
            pid_t pid;
            if (posix_spawn(&pid, commands[c][0], &actions, NULL, commands[c], environ) != 0) {
                perror(commands[c][0]);
                return 1;
            }
            int status;
            struct rusage usage;
            wait4(pid, &status, 0, &usage);
            clock_gettime(CLOCK_MONOTONIC, &end);
            micros[c][run] = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000;
            if (usage.ru_maxrss > peak[c]) peak[c] = usage.ru_maxrss;
        }
    }
    for (int c = count - 1; c >= 0; --c) {  /* the first is the ratios' reference: sorted last */
        for (int run = 0; run < runs; ++run) ratios[run] = (double)micros[c][run] / (double)micros[0][run];
        qsort(ratios, (size_t)runs, sizeof(double), by_ratio);
        qsort(micros[c], (size_t)runs, sizeof(long), by_value);
        figures[c][0] = micros[c][runs / 2], figures[c][1] = peak[c];
        median_ratio[c] = ratios[runs / 2];
    }
    for (int c = 0; c < count; ++c) {
        printf("%ld %ld", figures[c][0], figures[c][1]);
        if (paired) printf(" %.3f", median_ratio[c]);
        printf("\n");
    }
    return 0;
}
