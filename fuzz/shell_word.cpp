// zv::shell_word: read back by the C library's POSIX shell-word reader,
// the word is exactly one word, equal to the text. Replayed, the word also
// goes through /bin/sh itself.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <string>

#include "property.hpp"
#include "zv/shell.hpp"

#ifdef ZV_REPLAY
namespace {

// What /bin/sh makes of the word as the arguments of a command: their
// count, a line end, and the first of them.
std::string through_sh(const std::string& word) {
    const std::string script = "set -- " + word + "\nprintf '%s\\n%s' \"$#\" \"$1\"";
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), envp);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    if (spawned != 0) return "no sh";
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

}  // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view rest = zvfuzz::text(data, size);
    const std::string text(zvfuzz::take_part(rest));
    const std::string word = zv::shell_word(text);
    wordexp_t words;
    ZV_PROPERTY(wordexp(word.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF) == 0);
    ZV_PROPERTY(words.we_wordc == 1);
    ZV_PROPERTY(words.we_wordv[0] == text);
    wordfree(&words);
#ifdef ZV_REPLAY
    ZV_PROPERTY(through_sh(word) == "1\n" + text);
#endif
    return 0;
}
