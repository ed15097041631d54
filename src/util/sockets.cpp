/*
 * Creates sockets already marked close-on-exec, in one system call.
 */
#include "util/sockets.h"

#include <sys/socket.h>

namespace tolv {

// On -1, errno still holds the reason from socket(2).
int openSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

}  // namespace tolv
