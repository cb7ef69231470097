// A process that stays in state D until its child ends: it vforks, and the
// child, which borrows its memory and so keeps it waiting, sleeps for the
// seconds given (default 300). The analyze_session tests start it on a test
// host as a fake server process (a link named postgres, a title given with
// exec -a).
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 300;
  pid_t child = vfork();
  if (child == 0) {
    sleep(seconds);
    _exit(0);
  }
  return child < 0 ? 1 : 0;
}
