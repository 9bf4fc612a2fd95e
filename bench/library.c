/* The shared library that one_library calls. */
int bench_answer(void) { return 0; }
