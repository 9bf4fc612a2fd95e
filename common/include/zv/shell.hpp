// Building command texts for the router's shell.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// The text as one word of a shell command line, reaching the program as one
// argument, byte for byte. Texts made only of letters, digits and
// underscores stand as they are; any other text, the empty one included,
// is put in single quotes, each single quote in it written '\''.
std::string shell_word(std::string_view text);

}  // namespace zv
