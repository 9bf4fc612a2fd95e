/* The floor: the least a program can do to answer a script. */
#include <stdio.h>

int main(void) {
    puts("floor");
    return 0;
}
