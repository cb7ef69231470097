/*
 * Passes the process arguments unchanged to cmd::ExecuteQvsscliCmd and does nothing else.
 */
#include "qvss/cmd/qvsscli/client.h"

int main(int argc, char** argv) { cmd::ExecuteQvsscliCmd(argc, argv); }
