// The qvkafka program: the stand-alone loader of one Kafka job.
#include "qvss/cmd/qvkafka/loader.h"
#include "qvss/shutdown.h"

int main(int argc, char** argv) {
  qvss::InstallSignalTask();
  cmd::ExecuteQvkafkaCmd(argc, argv);
}
