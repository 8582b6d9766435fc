/*
 * Hands the arguments after the program name to runMain and returns its result as the exit status.
 */
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vardakit::runMain(args, 0, 1, 2);
}
