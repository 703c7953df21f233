#include "search/stop_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>

namespace vantrel::stop_watch {
namespace {

constexpr int kMaxSignal = 64;
constexpr std::size_t kMaxLine = 255;

struct Watched {
  bool on = false;
  int status = 0;
  char line[kMaxLine + 1] = {};
  std::size_t line_size = 0;
  struct sigaction previous {};
};

// Written by watch() before the handler that reads them is installed, and again only while
// another handler is installed in its place.
Watched g_watched[kMaxSignal + 1];
int g_pipe[2] = {-1, -1};     // handler -> watch thread: one byte, the signal number
pid_t g_pid = 0;              // the watched process (a forked child inherits the handler only)
timespec g_grace = {1, 0};
std::atomic<bool> g_ending{false};
pthread_mutex_t g_setup = PTHREAD_MUTEX_INITIALIZER;

void write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void on_signal(int number, siginfo_t* info, void* context) {
  const int saved = errno;
  const bool here = ::getpid() == g_pid;
  if (here) {
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(g_pipe[1], &byte, 1);
  }
  const struct sigaction& previous = g_watched[number].previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(number, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    if (here) end_process(number);
    // A forked child that inherited the handler: the default action, as before.
    ::signal(number, SIG_DFL);
    ::raise(number);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(number);
  }
  errno = saved;
}

void* watch_thread(void*) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = ::read(g_pipe[0], &byte, 1);
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    return nullptr;
  }
  timespec rest = g_grace;
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  end_process(byte);
}

// The pipe and the thread, once; the thread blocks every signal, so that it never takes one
// meant for the interpreter's threads.
int start() {
  if (g_pipe[0] >= 0) return 0;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return errno;
  // A full pipe (a storm of signals) must not block the handler: one note is enough.
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, watch_thread, nullptr);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failed != 0) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    return failed;
  }
  g_pid = ::getpid();
  return 0;
}

}  // namespace

int watch(int number, std::string_view line, int status, double grace_seconds) {
  if (number < 1 || number > kMaxSignal || line.size() > kMaxLine ||
      !(grace_seconds >= 0.0 && grace_seconds < 3600.0)) {
    return EINVAL;
  }
  pthread_mutex_lock(&g_setup);
  int error = start();
  if (error == 0) {
    const double whole = std::floor(grace_seconds);
    g_grace = {static_cast<time_t>(whole), static_cast<long>((grace_seconds - whole) * 1e9)};
    Watched& watched = g_watched[number];
    std::memcpy(watched.line, line.data(), line.size());
    watched.line_size = line.size();
    watched.status = status;
    // Installed unless it is in place already: the interpreter may have put its own handler
    // back since (restoring a caller's), which becomes the one to call after ours.
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) {
      error = errno;
    } else if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != on_signal) {
      watched.previous = current;
      // As the handler it calls installed itself: whether system calls restart, what is
      // blocked while it runs.
      struct sigaction action {};
      action.sa_sigaction = on_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | (current.sa_flags & SA_RESTART);
      action.sa_mask = current.sa_mask;
      if (::sigaction(number, &action, nullptr) != 0) error = errno;
    }
    if (error == 0) watched.on = true;
  }
  pthread_mutex_unlock(&g_setup);
  return error;
}

void end_process(int number) {
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
  int status = 128 + number;
  if (number >= 1 && number <= kMaxSignal && g_watched[number].on) {
    write_all(2, g_watched[number].line, g_watched[number].line_size);
    status = g_watched[number].status;
  }
  ::_exit(status);
}

}  // namespace vantrel::stop_watch
