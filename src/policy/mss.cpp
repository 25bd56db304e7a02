// TCP MSS clamping: the MSS option of SYN segments lowered to the port's
// limit with the TCP checksum kept valid, and the commands.
#include "policy/mss.h"

#include "path/records.h"

namespace vantl {
namespace {

// The SYN of a TCP segment whose header starts at f.l4, if it is in the frame.
bool isSyn(const Frame &f) { return f.has(f.l4, 14) && (f.buf[f.l4 + 13] & 0x02) != 0; }

} // namespace

void clampMss4(Frame &f, int32_t mss) {
    if (mss <= 0 || f.key4.proto != 6) return;
    if (f.frag && (get16(f.buf + f.l3 + 6) & 0x1fff) != 0) return;
    if (isSyn(f)) adjustMss(f.buf, f.l4, mss, f.limit());
}

void clampMss6(Frame &f, int32_t mss) {
    if (mss <= 0 || f.key6.proto != 6) return;
    if (f.frag && (!f.has(f.l3 + 40, 8) || (get16(f.buf + f.l3 + 42) & 0xfff8) != 0)) return;
    if (isSyn(f)) adjustMss(f.buf, f.l4, mss, f.limit());
}

int tcpmss4inCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::tcpmss4in);
}
int tcpmss6inCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::tcpmss6in);
}
int tcpmss4outCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::tcpmss4out);
}
int tcpmss6outCmd(packet_context *, Command &cmd) {
    return setPortOption(cmd, &port2vrf_entry::tcpmss6out);
}

} // namespace vantl

namespace {

// One's-complement sum of a header of even length, folded twice.
int32_t headerSum(const unsigned char *h, int32_t length) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; i += 2)
        sum += vantl::get16(h + i);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return int32_t(sum);
}

} // namespace

extern "C" int adjustMss(unsigned char *buffer, int32_t offset, int32_t mss, int32_t limit) {
    using vantl::get16;
    using vantl::put16;
    if (offset < 0 || limit - offset < 20) return 0;
    unsigned char *tcp = buffer + offset;
    int32_t header = (tcp[12] >> 4) * 4;
    if (header <= 20 || header > limit - offset) return 0;
    int32_t value = -1; // offset of the last MSS option's value
    for (int32_t at = 20; at < header;) {
        uint8_t kind = tcp[at];
        if (kind == 0) break;
        if (kind == 1) {
            at++;
            continue;
        }
        if (at + 1 >= header) break;
        if (kind == 2) value = at + 2;
        at += tcp[at + 1] < 3 ? 2 : tcp[at + 1];
    }
    if (value < 0 || value + 2 > header) return 0;
    if (get16(tcp + value) <= mss) return 0;
    // The header sums before and after differ by the MSS value alone, at
    // whatever alignment it sits, so the checksum moves by their difference.
    int32_t before = headerSum(tcp, header);
    put16(tcp + value, uint32_t(mss));
    int32_t sum = get16(tcp + 16) + before - headerSum(tcp, header);
    sum = (sum & 0xffff) + (sum >> 16);
    put16(tcp + 16, uint32_t(sum));
    return 1;
}
