// The port back-ends behind openPort().
#pragma once

#include <memory>
#include <string>

#include "port.h"

namespace host {

std::unique_ptr<Port> openPacketPort(const std::string &ifname, int queues, std::string &error);
std::unique_ptr<Port> openTapPort(const std::string &ifname, std::string &error);
std::unique_ptr<Port> openXdpPort(const std::string &ifname, std::string &error);

} // namespace host
