// Stands in for a router program in the doubles' shell mode: records the
// name it was started under and every argument, exactly, in the call record.
#include <string>

#include "double.hpp"

int main(int argc, char** argv) {
    std::string name = argv[0];
    name.erase(0, name.rfind('/') + 1);
    std::string line = "exec " + name;
    for (int i = 1; i < argc; ++i) line += " " + zvtest::literal(argv[i]);
    zvdouble::record_call(line);
    return 0;
}
