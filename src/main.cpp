/*
 * Program entry point: passes the command line to Quolm::main and returns its exit status.
 */
#include "quolm.h"

int main(int argc, char **argv) {
    return Quolm::main(argc, argv);
}
