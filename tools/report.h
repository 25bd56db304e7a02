// Readable forms of the dataplane's announcement and report lines.
#pragma once

#include <map>
#include <span>
#include <string>

namespace tools {

// A drop, punt or refusal site of the library.
struct DropSite {
    const char *name;
    int number;
};
// Every site, in the order of the modules' lists.
std::span<const DropSite> dropSites();
// Name of drop site `number` ("ipv4_ttl_expired"), or null.
const char *dropSiteName(int number);

class ReportNames {
  public:
    // Remembers port names from "portname N NAME" lines.
    void learn(const std::string &line);
    // The line in readable form; empty to show nothing (all-zero ethertype lines).
    std::string render(const std::string &line) const;
    // The name the announcement gave port `n`, or null.
    const std::string *name(long n) const;
    // The lowest data port number (its counter line opens every report), or -1.
    long firstPort() const { return ports_.empty() ? -1 : ports_.begin()->first; }
    const std::map<long, std::string> &ports() const { return ports_; }
    // "port 2 (eth2)", or "port 2" when the announcement gave it no name.
    std::string port(long n) const;
    // A trace exit ("sent 2 -", "dropped 109 ipv4_no_neighbour") in readable
    // form ("sent on port 2 (eth2)", "dropped at ipv4_no_neighbour (109)");
    // false when `exit` has not that form.
    bool traceExit(const char *exit, std::string &out) const;

  private:
    std::string renderTrace(const std::string &line) const;
    std::map<long, std::string> ports_;
};

} // namespace tools
