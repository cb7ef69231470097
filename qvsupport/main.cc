#include "qvsupport/qvsupport.h"

int main(int argc, char** argv) { return qvsupport::Main(argc, argv); }
