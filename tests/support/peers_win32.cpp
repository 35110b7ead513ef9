// The peers are Linux programs; a Windows build runs what the system's
// command interpreter finds, and its tests of the peers are left out.
#include "support/peers_platform.h"

FILE *peer_pipe_open(const std::string &command) { return _popen(command.c_str(), "r"); }

int peer_pipe_close(FILE *pipe) { return _pclose(pipe); }
