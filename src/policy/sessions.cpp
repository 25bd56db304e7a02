// Stateful inspection: the session lookups of the list steps, the commands
// and the report lines.
#include "policy/sessions.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "path/records.h"
#include "path/text.h"
#include "policy/tuple.h"
#include "tables/flowtable.h"

namespace vantl {
namespace {

// A session of `sessions` with the five-tuple t counts the frame as received
// or as sent.
template <class Session, int W, class Tuple>
bool countSession(const Frame &f, const flow_table &sessions, const Tuple &t, bool received) {
    // The lookup reads W words starting at sport, so sport must be the tuple's first member and
    // the rest must follow without gaps: 5 words for IPv4, 11 for IPv6 with its two four-word
    // addresses.
    auto *s = reinterpret_cast<Session *>(flowFind<W>(sessions, &t.sport));
    if (s == nullptr) return false;
    if (received)
        count(s->packRx, s->byteRx, f.end);
    else
        count(s->packTx, s->byteTx, f.end);
    return true;
}

// The key words lead the record; the counters restart with every add.
template <class Session, class Tuple>
int sessionCommand(Command &cmd, flow_table port2vrf_entry::*table, int32_t keyWords,
                   bool (*read)(const Command &, Tuple &)) {
    Tuple t;
    // A tuple that cannot be read ends the command before any table is created or changed.
    if (!read(cmd, t)) return 0;
    Session s{};
    // Works only while Session begins with the same layout as Tuple.
    std::memcpy(&s, &t, sizeof(t));
    flow_table &sessions = portRecord(cmd.num(2))->*table;
    // Runs on deletes as well, so the table is set up before either edit. The offset of packRx
    // tells it where the counters begin.
    flowCreate(sessions, sizeof(Session), keyWords, offsetof(Session, packRx));
    if (cmd.del)
        flowDel(sessions, &s);
    else
        flowAdd(sessions, &s);
    return 0;
}

} // namespace

// False means no session matched, and nothing has been counted.
bool sessionIn4(Frame &f, port2vrf_entry &rec) {
    return countSession<insp4_entry, 5>(f, rec.insp4, tupleOf(f.key4), true);
}
bool sessionIn6(Frame &f, port2vrf_entry &rec) {
    return countSession<insp6_entry, 11>(f, rec.insp6, tupleOf(f.key6), true);
}
// For a session installed as A:1000 to B:80, an outgoing reply from B:80 to A:1000 is turned
// round, finds that entry and adds to its sent counters.
bool sessionOut4(Frame &f, port2vrf_entry &rec) {
    return countSession<insp4_entry, 5>(f, rec.insp4, reversedTuple(f.key4), false);
}
bool sessionOut6(Frame &f, port2vrf_entry &rec) {
    return countSession<insp6_entry, 11>(f, rec.insp6, reversedTuple(f.key6), false);
}

// The 5 here must equal the word count used by the IPv4 lookups, or stored keys and searched keys
// would differ; the same goes for 11 in IPv6.
int inspect4Cmd(packet_context *, Command &cmd) {
    return sessionCommand<insp4_entry, Tuple4>(cmd, &port2vrf_entry::insp4, 5, readTuple4);
}
int inspect6Cmd(packet_context *, Command &cmd) {
    return sessionCommand<insp6_entry, Tuple6>(cmd, &port2vrf_entry::insp6, 11, readTuple6);
}

} // namespace vantl

using namespace vantl;

namespace {

// The addrText results are temporaries that live until the fprintf call ends, so their text must
// not be kept beyond it.
template <class Session> void sessionLine(const char *name, Session *s, int32_t port) {
    std::fprintf(commandTx, "%s %i %i %s %s %i %i %li %li %li %li\r\n", name, port, int(s->proto),
                 addrText(s->src).text, addrText(s->dst).text, int(s->sport), int(s->dport),
                 counter(s->packRx), counter(s->byteRx), counter(s->packTx), counter(s->byteTx));
}

} // namespace

extern "C" {

// Reports the running totals and does not reset them.
void doStatRound_insp4(void *entry, int32_t port) {
    sessionLine("inspect4_cnt", static_cast<insp4_entry *>(entry), port);
}

void doStatRound_insp6(void *entry, int32_t port) {
    sessionLine("inspect6_cnt", static_cast<insp6_entry *>(entry), port);
}

} // extern "C"
