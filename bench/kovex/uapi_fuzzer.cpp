// Fuzzes the configuration protocol's set operation (the text the lab proxy builds from a
// profile). The device stays down, so no socket opens; peers are removed after every input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "kovex/conn/bind.h"
#include "kovex/device/device.h"
#include "kovex/device/uapi.h"

using namespace kovex::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Device* dev = new Device(std::make_shared<kovex::conn::StdNetBind>(), Logger{}, SystemNow, 0);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    (void)IpcSetOperation(*dev, in);
    dev->RemoveAllPeers();
    return 0;
}
