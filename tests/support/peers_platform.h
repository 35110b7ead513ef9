// The platform's half of running a peer: a pipe from a command run by the
// system's command interpreter (peers_posix.cpp, peers_win32.cpp).
#pragma once
#include <cstdio>
#include <string>

// The command's standard output, or null when it cannot be started.
FILE *peer_pipe_open(const std::string &command);
// Waits for the command; its exit status, -1 when it did not exit.
int peer_pipe_close(FILE *pipe);
