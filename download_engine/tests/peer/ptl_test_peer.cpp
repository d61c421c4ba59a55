// The helper program of the two-process tests: a transfer-layer node on stdin and stdout.
#include <unistd.h>

#include "ptl_peer.h"

int main(int argc, char **argv) { return ptl_peer_main(argc, argv, STDIN_FILENO, STDOUT_FILENO); }
