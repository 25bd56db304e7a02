// The ports by library port number, fixed before the library starts.
#pragma once

#include <cstdint>

#include "port.h"

namespace host {

void registerPort(Port *port);
Port *portAt(int32_t number); // null when there is no such port
int32_t portCount();

} // namespace host
