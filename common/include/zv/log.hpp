// Printing a router's log, whole or filtered, line by line.
#pragma once

namespace zv {

// Prints the lines of `log` whose content holds `filter` (every line when
// it is null), each whole, exactly as received, line end included. A line
// ends right after its "\n", and the last one may have none; its content is
// the line without the "\n" and the "\r" characters right before it. Lines
// whose content is empty are skipped. Returns how many lines were printed.
int print_log_lines(const char* log, const char* filter);

}  // namespace zv
