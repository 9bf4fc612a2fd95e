// Files of the lab that several programs change: each change is whole.
#pragma once

#include <string>

namespace lab {

// Reads a whole file into text; a file that is not there reads as empty.
// False, with the path and the reason in error, when it cannot be read.
bool read_whole_file(const std::string& path, std::string& text, std::string& error);

// Replaces a file whole: the text goes to a temporary file of its own
// beside it, is flushed to disk, and is renamed over the file, so that a
// reader finds the old file or the new one and never a part. With a router
// above 0, the file is handed to that router first (see give_to_router).
// False, with the reason in error and the old file as it was, on failure.
bool replace_file(const std::string& path, const std::string& text, std::string& error, int router = 0);

// The lock a router's web interface holds for as long as it runs, with its
// pid in it: what tells a running one from a pid that ended or was reused.
std::string web_lock_path(int router);

}  // namespace lab
