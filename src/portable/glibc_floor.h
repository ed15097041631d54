// Included before every source file of the portable build. Debian 12's
// libstdc++ headers were configured for glibc 2.36 and would have the inline
// timed waits call pthread_cond_clockwait and pthread_mutex_clocklock (glibc
// 2.30); without them libstdc++ waits on the system clock as it does on an
// older glibc.
#pragma once
#ifdef __cplusplus
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#endif
