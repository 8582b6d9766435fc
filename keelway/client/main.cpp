// keelway_client: the tunnel client's process entry.
#include "keelway/client/client_run.h"

int main(int argc, char** argv) {
    return hc::keelway_main(argc, argv);
}
