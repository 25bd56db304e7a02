/*
 * Parses core lists, applies a core and a scheduling class to the calling thread, and works out
 * from procfs and sysfs which cores do a receive queue's kernel work. That lookup reads each mask
 * file whole, decodes its hexadecimal digits to core numbers and merges the results. No state is
 * kept between calls, and a file that cannot be read just adds no cores.
 */
#include "placement.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>

namespace host {
namespace {

// Leaves pos on the first character not taken. The loop stops once v reaches 100000, so v stays
// below 1000000 and cannot overflow; refusing CPU_SETSIZE and above keeps a parsed core within
// what a cpu_set_t holds.
bool readNumber(const std::string &s, size_t &pos, int &out) {
    size_t start = pos;
    long v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && v < 100000)
        v = v * 10 + (s[pos++] - '0');
    out = int(v);
    return pos > start && v < CPU_SETSIZE;
}

// A hexadecimal mask as sysfs prints it ("00000000,0000000f").
std::vector<int> maskCpus(const std::string &mask) {
    std::vector<int> cpus;
    int bit = 0;
    // The last digit holds cores 0 to 3, so the walk runs backwards, and separators do not advance
    // bit: "3,00000000" gives cores 32 and 33.
    for (size_t i = mask.size(); i-- > 0;) {
        char c = mask[i];
        if (c == ',' || c == '\n') continue;
        int v = c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
        for (int b = 0; b < 4; b++, bit++)
            if (v >> b & 1) cpus.push_back(bit);
    }
    return cpus;
}

std::string readFile(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Interrupt numbers whose /proc/interrupts name names the interface's
// queue, as multi-queue drivers name them ("eth0-TxRx-3", "eth0-rx-3").
std::vector<int> queueIrqs(const std::string &ifname, int queue) {
    std::vector<int> irqs;
    std::ifstream f("/proc/interrupts");
    std::string line;
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), "-%d", queue);
    size_t slen = std::strlen(suffix);
    while (std::getline(f, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        int irq = std::atoi(line.c_str());
        std::istringstream words(line.substr(colon + 1));
        std::string name, w;
        while (words >> w)
            name = w;
        if (name.rfind(ifname, 0) != 0) continue;
        // The dash in the suffix keeps queue 3 from matching "eth0-TxRx-13". An interrupt named
        // exactly like the interface counts for whichever queue is asked about.
        bool named = name.size() >= slen && name.compare(name.size() - slen, slen, suffix) == 0;
        if (named || name == ifname) irqs.push_back(irq);
    }
    return irqs;
}

} // namespace

bool parseCpuList(const std::string &text, std::vector<int> &cpus) {
    std::set<int> seen;
    size_t pos = 0;
    cpus.clear();
    for (;;) {
        int lo, hi;
        if (!readNumber(text, pos, lo)) return false;
        hi = lo;
        if (pos < text.size() && text[pos] == '-') {
            pos++;
            if (!readNumber(text, pos, hi) || hi < lo) return false;
        }
        // Cores keep the order of the text, and those stored before a failure stay in cpus.
        for (int c = lo; c <= hi; c++) {
            if (!seen.insert(c).second) return false;
            cpus.push_back(c);
        }
        if (pos == text.size()) break;
        if (text[pos++] != ',') return false;
    }
    return !cpus.empty();
}

void placeThread(int thread, int cpu, bool realtime) {
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        // The pthread calls return the error number instead of setting errno.
        if (int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set))
            std::fprintf(stderr, "vantl-host: packet thread %d: cannot pin to CPU %d: %s\n", thread,
                         cpu, std::strerror(rc));
    }
    if (realtime) {
        sched_param sp{};
        sp.sched_priority = kRealtimePriority;
        if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp))
            std::fprintf(stderr, "vantl-host: packet thread %d: no real-time scheduling: %s\n",
                         thread, std::strerror(rc));
    }
}

std::vector<int> softirqCpus(const std::string &ifname, int devq) {
    std::vector<int> cpus;
    if (devq < 0) return cpus;
    char path[160];
    for (int irq : queueIrqs(ifname, devq)) {
        std::snprintf(path, sizeof(path), "/proc/irq/%d/effective_affinity", irq);
        for (int c : maskCpus(readFile(path)))
            cpus.push_back(c);
    }
    std::snprintf(path, sizeof(path), "/sys/class/net/%s/queues/rx-%d/rps_cpus", ifname.c_str(),
                  devq);
    for (int c : maskCpus(readFile(path)))
        cpus.push_back(c);
    // unique drops only adjacent repeats, so the sort must come first; a core in both an interrupt
    // mask and the RPS mask is then listed once.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

} // namespace host
