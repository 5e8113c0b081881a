// csocket_thread_sigpipe - hold SIGPIPE back on the calling thread for good
//
// The TLS library's socket writes do not pass MSG_NOSIGNAL, so each TLS read
// and write holds SIGPIPE back around itself (four system calls). A thread
// that does nothing but network work (the POP3 collection's) holds it back
// once instead: a SIGPIPE raised by its writes then stays pending on that
// thread, never delivered, and the write fails with EPIPE as a plain send
// does.
#include "net/csocket.h"
#include "net/csocket_internal.h"

#ifndef _WIN32
#include <pthread.h>

#include <csignal>
#endif

thread_local bool g_csocket_thread_sigpipe_held = false;

void csocket_thread_sigpipe() {
#ifndef _WIN32
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0) g_csocket_thread_sigpipe_held = true;
#endif
}
