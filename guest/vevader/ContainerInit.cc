#include "guest/vevader/ContainerInit.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boxhaven::vevader {

int runContainerInit(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s -- program [args...]\n", argv[0]);
    return 2;
  }
  // Orphans of the container come here even when this is not its PID 1.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::sigprocmask(SIG_SETMASK, &all, &previous);

  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 127;
  }
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    // The program gets its own process group so that terminal signals reach it as a job would.
    ::setpgid(0, 0);
    if (::isatty(STDIN_FILENO)) ::tcsetpgrp(STDIN_FILENO, ::getpid());
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[first], std::strerror(errno));
    ::_exit(errno == ENOENT ? 127 : 126);
  }

  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&all, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) {
      ::kill(child, sig);
      continue;
    }
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      if (pid != child) continue;
      // The program's end is the container's end: what it started is taken down with it when
      // this init (PID 1 of the container) exits.
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
  }
}

}  // namespace boxhaven::vevader
