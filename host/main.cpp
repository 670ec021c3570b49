// vesk: plug a receiver, let the driver bring it up, and do what a user of a DVB-T stick does.
#include <cstdio>

#include "host/cli.h"

int main(int argc, char** argv) {
    return vesk::host::RunVesk({argv + 1, argv + argc}, stdout, stderr);
}
