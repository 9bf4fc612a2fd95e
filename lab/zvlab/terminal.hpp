// The terminal of `zvlab shell`. The router never gets the caller's
// terminal: it gets a pseudo-terminal of its own, which zvlab relays to
// and from the caller's. When the shell has ended zvlab closes it, and
// whatever the shell left behind in the router holds a hung-up terminal
// that reads nothing more.
#pragma once

#include <functional>
#include <string>

namespace zvlab {

// Makes the pseudo-terminal (with the modes and size of the caller's
// terminal, when standard input is one), puts the caller's terminal in raw
// mode, so that Ctrl-C, Ctrl-Z and the like reach the router, and relays
// while `call` runs with the pseudo-terminal's own end; then relays what
// the router wrote last, gives the caller's terminal back its modes and
// closes the pseudo-terminal. Returns what `call` returned, or -1 with the
// reason in `error` when no pseudo-terminal could be made.
int relay_terminal(const std::function<int(int terminal)>& call, std::string& error);

}  // namespace zvlab
