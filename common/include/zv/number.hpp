// Reading numbers from the command line the way the tools always have.
#pragma once

namespace zv {

// Reads like atoi: leading blanks, an optional sign, then digits; whatever
// follows is ignored and a text without digits reads as 0. A number beyond
// the range of int is no number either and reads as 0, so that
// "4294967297" can never name router 1, nor "2147483648" router 2147483647.
int read_int(const char* text);

// The router id: the first argument left after getopt, read as read_int
// reads it, or 0 when there is none. Arguments behind it are ignored.
int router_operand(int argc, char** argv);

}  // namespace zv
