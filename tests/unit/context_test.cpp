// Packet context: what initContext, refillContext and the copy window ask of
// the host and leave in the slots, and the port records of initIface.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testhost.h"

using testhost::host;

namespace {

// Only the address matters: it is a non-null pointer the test can recognise when it comes back in
// the host's allocation records.
int marker;
void *const kHostArg = &marker;

struct ContextTest : ::testing::Test {
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(4, 3);
    }
    // The N-th allocPack call from here on is refused.
    static void refuseCall(int n) { host().failAllocAt = host().allocCalls + n; }
    // The mark is an earlier allocs.size(). Refused calls are recorded as well, so they count
    // here.
    static size_t callsSince(size_t mark) { return host().allocs.size() - mark; }
};

// The slots initContext fills, in its order: buf[0] .. buf[4], then macs.
unsigned char **slot(packet_context &c, int i) { return i < 5 ? &c.buf[i] : &c.macs; }

} // namespace

TEST_F(ContextTest, InitContextFillsSlotsInOrderAndStopsAtTheFirstRefusal) {
    // Round 0 refuses nothing; rounds 1 to 6 refuse one call each. With 3, three calls are made,
    // slots 0 and 1 hold buffers and slots 2 to 5 stay null.
    for (int refused = 0; refused <= 6; refused++) {
        packet_context c{};
        iface_stat stat{};
        c.stat = &stat;
        c.hash = 0x1234;
        c.sgt = -7;
        c.hostArg = kHostArg;
        if (refused > 0) refuseCall(refused);
        size_t mark = host().allocs.size();
        EXPECT_EQ(initContext(&c), refused > 0 ? 1 : 0) << refused;
        // The cipher and digest contexts are expected in every round, even when the very first
        // buffer is refused.
        EXPECT_NE(c.cipher, nullptr);
        EXPECT_NE(c.digest, nullptr);
        int filled = refused > 0 ? refused - 1 : 6;
        ASSERT_EQ(callsSince(mark), size_t(refused > 0 ? refused : 6));
        for (int i = 0; i < 6; i++) {
            if (i < filled) {
                EXPECT_EQ(*slot(c, i), host().allocs[mark + size_t(i)].buffer)
                    << refused << "/" << i;
                EXPECT_EQ(c.handle[i], *slot(c, i)); // the test host's handle is the buffer
            } else {
                EXPECT_EQ(*slot(c, i), nullptr) << refused << "/" << i;
                EXPECT_EQ(c.handle[i], nullptr) << refused << "/" << i;
            }
        }
        // The first five requests are for packet buffers and the sixth for the smaller-purpose
        // macs area, each passing on the hostArg the caller set beforehand.
        for (size_t i = mark; i < host().allocs.size(); i++) {
            EXPECT_EQ(host().allocs[i].size, i - mark < 5 ? VANTL_BUFSIZE : VANTL_MACS_SIZE);
            EXPECT_EQ(host().allocs[i].hostArg, kHostArg);
        }
        // Fields the caller filled in before the call must survive it, whether it succeeds or
        // fails.
        EXPECT_EQ(c.stat, &stat);
        EXPECT_EQ(c.hash, 0x1234u);
        EXPECT_EQ(c.sgt, -7);
    }
}

TEST_F(ContextTest, RefillTakesOnlyEmptySparesInSlotOrder) {
    testhost::Context t;
    packet_context &c = t.ctx;
    unsigned char *keep0 = c.buf[0], *keep2 = c.buf[2], *frame = c.buf[4], *macs = c.macs;
    // The slots are emptied as if the host had taken the buffers: memory released, then both
    // pointer and handle cleared, so nothing stale is left to be freed again.
    std::free(c.buf[1]);
    std::free(c.buf[3]);
    c.buf[1] = c.buf[3] = nullptr;
    c.handle[1] = c.handle[3] = nullptr;
    size_t mark = host().allocs.size();
    EXPECT_EQ(refillContext(&c), 0);
    ASSERT_EQ(callsSince(mark), 2u);
    // The first new buffer belongs to the lower slot, so the order of the requests is checked
    // along with their number.
    EXPECT_EQ(c.buf[1], host().allocs[mark].buffer);
    EXPECT_EQ(c.buf[3], host().allocs[mark + 1].buffer);
    EXPECT_EQ(c.handle[3], c.buf[3]);
    EXPECT_EQ(host().allocs[mark].size, VANTL_BUFSIZE);
    EXPECT_EQ(c.buf[0], keep0);
    EXPECT_EQ(c.buf[2], keep2);
    EXPECT_EQ(c.buf[4], frame);
    EXPECT_EQ(c.macs, macs);

    // A full context asks for nothing; an empty frame slot is not a spare.
    std::free(c.buf[4]);
    c.buf[4] = nullptr;
    mark = host().allocs.size();
    EXPECT_EQ(refillContext(&c), 0);
    EXPECT_EQ(callsSince(mark), 0u);
    EXPECT_EQ(c.buf[4], nullptr);

    // A refusal stops the refill: the later empty slot stays empty.
    std::free(c.buf[0]);
    std::free(c.buf[2]);
    c.buf[0] = c.buf[2] = nullptr;
    // The first request is the one for buf[0]. Its refusal must end the call, so only one request
    // is recorded although buf[2] is empty too.
    refuseCall(1);
    mark = host().allocs.size();
    EXPECT_EQ(refillContext(&c), 1);
    EXPECT_EQ(callsSince(mark), 1u);
    EXPECT_EQ(c.buf[0], nullptr);
    EXPECT_EQ(c.buf[2], nullptr);
}

TEST_F(ContextTest, ShiftNeedsTheThirdSpareAndAllocatesTheFourth) {
    testhost::Context t;
    packet_context &src = t.ctx;
    src.hash = 77;
    src.sgt = 5;
    src.stat = ifaceStat[1];

    // buf[2] empty: refused, nothing changes on either side.
    unsigned char *spare2 = src.buf[2];
    src.buf[2] = nullptr;
    packet_context dst;
    // A pattern instead of zeros makes any write to the destination visible, even a write of null,
    // when it is compared with its snapshot.
    std::memset(&dst, 0x5a, sizeof(dst));
    packet_context dstBefore = dst, srcBefore = src;
    size_t mark = host().allocs.size();
    EXPECT_EQ(shiftContext(&dst, &src), 1);
    EXPECT_EQ(callsSince(mark), 0u);
    EXPECT_EQ(std::memcmp(&dst, &dstBefore, sizeof(dst)), 0);
    EXPECT_EQ(std::memcmp(&src, &srcBefore, sizeof(src)), 0);
    // Put back so that the next steps fail or succeed because of buf[3] alone.
    src.buf[2] = spare2;

    // buf[3] empty and the host refuses: refused.
    std::free(src.buf[3]);
    src.buf[3] = nullptr;
    src.handle[3] = nullptr;
    // Now the only obstacle is the host: buf[2] is present and the missing buf[3] can't be
    // allocated. The context has to stay usable, as the next call succeeds on it.
    refuseCall(1);
    EXPECT_EQ(shiftContext(&dst, &src), 1);
    EXPECT_EQ(src.buf[3], nullptr);

    // buf[3] empty: allocated first, and it is the copy's frame buffer.
    mark = host().allocs.size();
    ASSERT_EQ(shiftContext(&dst, &src), 0);
    ASSERT_EQ(callsSince(mark), 1u);
    EXPECT_EQ(src.buf[3], host().allocs[mark].buffer);
    EXPECT_EQ(host().allocs[mark].hostArg, src.hostArg);
    EXPECT_EQ(dst.buf[4], src.buf[3]);
    EXPECT_EQ(dst.buf[0], nullptr);
    EXPECT_EQ(dst.handle[0], nullptr);
    // Each spare moves up one place: src slot 0 becomes dst slot 1, and src slot 3 becomes dst
    // slot 4, the frame slot. Slot 0 of the copy stays empty, and the source's own frame is not
    // handed over.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(dst.buf[i + 1], src.buf[i]);
        EXPECT_EQ(dst.handle[i + 1], src.handle[i]);
    }
    EXPECT_EQ(dst.stat, src.stat);
    EXPECT_EQ(dst.hash, 77u);
    EXPECT_EQ(dst.sgt, 5);
    // The macs area, the cipher and the digest are shared rather than duplicated, so both contexts
    // point at the same objects.
    EXPECT_EQ(dst.macs, src.macs);
    EXPECT_EQ(dst.handle[5], src.handle[5]);
    EXPECT_EQ(dst.hostArg, src.hostArg);
    EXPECT_EQ(dst.cipher, src.cipher);
    EXPECT_EQ(dst.digest, src.digest);
}

// The copy goes out through the CPU port of the shifted context and the host
// keeps its buffer; unshifting sees that spare as gone and the frame in place.
TEST_F(ContextTest, UnshiftAfterTheCopyWasTakenLeavesTheSpareEmptyAndTheFrame) {
    testhost::Context t;
    packet_context &src = t.ctx;
    // The first four bytes carry the port the packet is to leave by, here 1, ahead of the Ethernet
    // header. That is the port checked in the sent record.
    auto received = testhost::hex("00000001 0a0b0c0d0e0f 010203040506 0800 4500");
    std::memcpy(src.buf[4] + VANTL_HEADROOM, received.data(), received.size());
    unsigned char *frame = src.buf[4];
    void *frameHandle = src.handle[4];
    unsigned char *spares[3] = {src.buf[0], src.buf[1], src.buf[2]};

    packet_context dst;
    ASSERT_EQ(shiftContext(&dst, &src), 0);
    // Shifting passes on pointers only, so the new frame buffer has to be given its bytes
    // separately.
    std::memcpy(dst.buf[4] + VANTL_HEADROOM, received.data(), received.size());
    // From here on the host keeps what it sends, which is why the copy's frame slot must be null
    // afterwards.
    host().takeBuffers = true;
    dst.stat = ifaceStat[3];
    processDataPacket(&dst, int32_t(received.size()), 3);
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].port, 1);
    EXPECT_EQ(dst.buf[4], nullptr);

    unshiftContext(&dst, &src);
    // The copy's slot 4 goes back to slot 3 of the source. It was taken, so the source must see an
    // empty spare, not a pointer to a buffer the host now owns.
    EXPECT_EQ(src.buf[3], nullptr);
    EXPECT_EQ(src.handle[3], nullptr);
    // The other spares return to the slots they came from, while the frame never moved.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(src.buf[i], spares[i]);
    EXPECT_EQ(src.buf[4], frame);
    EXPECT_EQ(src.handle[4], frameHandle);
    EXPECT_EQ(std::memcmp(frame + VANTL_HEADROOM, received.data(), received.size()), 0);
}

TEST_F(ContextTest, InitIfaceKeepsItsOwnCopyOfTheNameAndFreshCounters) {
    // An array rather than a literal, so it can be overwritten after the call; a stored pointer to
    // it would then read "changed".
    char name[] = "eth-left";
    ifaceStat[2]->packRx = 5;
    initIface(2, name);
    std::strcpy(name, "changed");
    EXPECT_STREQ(ifaceName[2], "eth-left");
    iface_stat zero{};
    EXPECT_EQ(std::memcmp(ifaceStat[2], &zero, sizeof(zero)), 0);
}

TEST_F(ContextTest, InitIfaceRefusesPortsOutsideTheTables) {
    // Snapshots of the pointers in both tables. A refused call must replace none of them,
    // whichever slot a bad index might have reached.
    std::vector<char *> names(ifaceName, ifaceName + VANTL_MAX_PORTS);
    std::vector<iface_stat *> stats(ifaceStat, ifaceStat + VANTL_MAX_PORTS);
    // Covers the first index past the end, a huge one and negative ones, which a check of the
    // upper bound alone would let through.
    for (int32_t port : {int32_t(VANTL_MAX_PORTS), VANTL_MAX_PORTS + 1, 1 << 30, -1, INT32_MIN}) {
        initIface(port, "bad");
        EXPECT_EQ(std::vector<char *>(ifaceName, ifaceName + VANTL_MAX_PORTS), names) << port;
        EXPECT_EQ(std::vector<iface_stat *>(ifaceStat, ifaceStat + VANTL_MAX_PORTS), stats) << port;
    }
    // The highest valid index must still work, which fixes the limit from the other side.
    initIface(VANTL_MAX_PORTS - 1, "last");
    EXPECT_STREQ(ifaceName[VANTL_MAX_PORTS - 1], "last");
}

// Provider loading as the library asks for it; `refuse` names the provider
// that fails to load. Every other call goes to OpenSSL.
namespace {
// Shared between the replacement loader below and the tests; null lets every provider through.
const char *refuse = nullptr;
std::vector<std::string> providersAsked;
} // namespace

// Defined in the test program under OpenSSL's own C name, so with a dynamically linked libcrypto
// the library's calls land here first.
extern "C" OSSL_PROVIDER *OSSL_PROVIDER_load(OSSL_LIB_CTX *libctx, const char *name) {
    // Recorded before the refusal, so a provider that fails to load still counts as asked for.
    providersAsked.emplace_back(name);
    if (refuse != nullptr && std::strcmp(name, refuse) == 0) return nullptr;
    using Load = OSSL_PROVIDER *(*)(OSSL_LIB_CTX *, const char *);
    // RTLD_NEXT finds the next definition after this one, the real function; a plain call by name
    // would only recurse. The static keeps the lookup to a single time.
    static auto real = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "OSSL_PROVIDER_load"));
    return real(libctx, name);
}

TEST(Startup, ProvidersLoadLegacyFirstAndStopAtTheFirstMissing) {
    struct Case {
        const char *refused;
        int result;
        std::vector<std::string> asked;
    };
    // Refusing legacy means default is never asked for, while refusing default shows that legacy
    // was tried before it.
    const Case cases[] = {
        {"legacy", 1, {"legacy"}},
        {"default", 1, {"legacy", "default"}},
        {nullptr, 0, {"legacy", "default"}},
    };
    for (const Case &c : cases) {
        refuse = c.refused;
        providersAsked.clear();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(initTables(), c.result);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(providersAsked, c.asked);
        // The version line is expected in all three cases, so it is printed even when a provider
        // is missing, and nothing else may be.
        EXPECT_EQ(out, std::string("openssl version: ") + OpenSSL_version(0) + "\n");
    }
    // Left set, it would make later initTables calls in this process fail.
    refuse = nullptr;
}

TEST(Startup, TablesStartEmptyWithTheirKeyWords) {
    ASSERT_EQ(initTables(), 0);
    struct Case {
        const sorted_table *table;
        int32_t keyWords;
    };
    // The number beside each table is how many leading 32-bit words make up its key; the bridge
    // table's 3, for instance, need entries of at least 12 bytes.
    const Case cases[] = {
        {&polkaPoly_table, 1}, {&mpolkaPoly_table, 1}, {&nsh_table, 2},      {&mpls_table, 1},
        {&port2vrf_table, 1},  {&vrf2rib4_table, 1},   {&vrf2rib6_table, 1}, {&neigh_table, 1},
        {&vlanin_table, 2},    {&vlanout_table, 1},    {&bridge_table, 3},   {&bundle_table, 1},
        {&pppoe_table, 2},     {&policer_table, 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.table->keyWords, c.keyWords) << &c - cases;
        EXPECT_EQ(c.table->count, 0) << &c - cases;
        // An empty table already has room for one entry, so elems must not be null even with a
        // count of 0.
        EXPECT_EQ(c.table->capacity, 1) << &c - cases;
        EXPECT_GE(c.table->elemSize, 4 * c.keyWords) << &c - cases;
        EXPECT_NE(c.table->elems, nullptr) << &c - cases;
    }
}
