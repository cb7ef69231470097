#include <unistd.h>

#include <cstdio>

#include "qvsupport/qvsupport.h"

int main(int argc, char** argv) {
  int status = qvsupport::Main(argc, argv);
  // Service, heartbeat and collector threads may still be running: leave
  // without destroying static objects under them (the loggers write through
  // at once; only stdio needs flushing).
  std::fflush(nullptr);
  ::_exit(status);
}
