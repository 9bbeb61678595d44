// One main instance per user session: a lock held to exit, a socket beside it on which the
// running instance takes the command lines of later ones, and the hand-off that a later one
// tries for up to 10 s.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolva::window {

// The folder of the lock and the socket: $XDG_RUNTIME_DIR, else a 0700 folder tolva-<uid> of
// this user under the temporary directory, else (that name taken by someone else) the data
// directory, $XDG_CONFIG_HOME/tolva or ~/.config/tolva; none when none can be used.
std::optional<std::string> instanceDir();
// The same choice over these (an empty one is not there): the runtime directory, the temporary
// directory and the data directory, made 0700 when missing.
std::optional<std::string> instanceDirAmong(const std::string& runtime, const std::string& temp,
                                            const std::string& data);
std::string lockPath(const std::string& dir);
std::string socketPath(const std::string& dir);

// The lock, non-blocking: its descriptor (held to exit), or -1 when another process holds it,
// or -2 when it cannot be opened.
int tryLock(const std::string& path);

// Hands args (program name first) to the running instance: true once it answered 1. Each try
// checks the lock first; when this process gets it, false with lockFd set to it.
bool handOffToRunningInstance(const std::string& dir, const std::vector<std::string>& args,
                              int& lockFd);

}  // namespace tolva::window
