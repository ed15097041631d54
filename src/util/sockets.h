// Sockets the agent opens for its HTTP client: close-on-exec from the start,
// since the tools and the post-issue script run while connections are open.
#pragma once

namespace tolv {

// socket(2) with SOCK_CLOEXEC added to type; -1 on failure.
int openSocket(int family, int type, int protocol);

}  // namespace tolv
