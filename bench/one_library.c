/* The floor of a dynamically linked tool: one line out, one call into a
   shared library of its own, as each tool makes into its lab library. */
#include <stdio.h>

int bench_answer(void);

int main(void) {
    printf("floor %d\n", bench_answer());
    return 0;
}
