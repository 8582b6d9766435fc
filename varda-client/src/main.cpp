/*
 * Program entry point: hands the command line to clientMain and exits with its result.
 */
#include "run.h"

int main(int argc, char** argv) {
    return vc::clientMain(argc, argv);
}
