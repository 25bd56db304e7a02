// The ones' complement sum over a buffer, exported for every module and the host.
#include <cstring>

#include "path/checksum.h"
#include "vantl/vantl.h"

extern "C" int calcIPsum(const unsigned char *buffer, int32_t offset, int32_t length, int32_t sum) {
    const unsigned char *p = buffer + offset;
    uint64_t acc = uint32_t(sum);
    int32_t i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, p + i, 2);
        acc += word;
    }
    if (i < length) acc += p[i];
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return int(acc);
}
