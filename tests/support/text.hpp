// Texts as the test doubles' scripts and call records write them: in double
// quotes, with \n, \r, \t, \", \\ and \xHH for every other byte outside
// printable ASCII.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvtest {

std::string literal(std::string_view text);

// A script line cut into words: bare words, quoted texts (unescaped) and
// the bare word null. Returns nullopt for a malformed line.
using Word = std::optional<std::string>;  // nullopt: the word null
std::optional<std::vector<Word>> words(std::string_view line);

}  // namespace zvtest
