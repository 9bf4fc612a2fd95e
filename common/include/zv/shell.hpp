// Building command texts for the router's shell.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// The text as one word of a shell command line, reaching the program as one
// argument, byte for byte. Texts made only of letters, digits and
// underscores stand as they are, the empty text is ''; in any other text
// each single quote is written \' and every run between them is put in
// single quotes.
std::string shell_word(std::string_view text);

}  // namespace zv
