// The ranging daemon.
#include "GVDaemonMain.h"

int main(int argc, char **argv) { return GVDaemonMain(argc, argv); }
