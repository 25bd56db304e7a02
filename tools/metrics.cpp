/*
 * Keeps the latest counter and gauge values of the connected dataplane and writes them in the
 * Prometheus text format. add builds the label text of a parsed line and stores its numbers by
 * metric name and labels; text prints them together with the drop totals it is given. Samples
 * carry the number of the report that last set them, so that entries which have disappeared can be
 * removed. connected and disconnected both discard the stored samples.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>

#include "report.h"

namespace tools {

// The result is the site's running total with this addition included.
int64_t DropTotals::add(int64_t number, int64_t packets) { return totals_[number] += packets; }

std::vector<std::pair<int64_t, int64_t>> DropTotals::sorted() const {
    std::vector<std::pair<int64_t, int64_t>> out(totals_.begin(), totals_.end());
    // Largest total first; sites with equal totals keep the order they have in totals_.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    return out;
}

std::string labelValue(const std::string &text) {
    std::string out;
    for (char c : validUtf8(text)) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

namespace {

void label(std::string &out, const char *name, const std::string &value) {
    // An empty string marks the first label. The closing brace is left to the caller, so more
    // labels can follow.
    out += out.empty() ? "{" : ",";
    out += name;
    out += "=\"" + labelValue(value) + "\"";
}

// Unlike labelValue this leaves double quotes alone, as help text is not quoted.
std::string helpText(const char *text) {
    std::string out;
    for (const char *p = text; *p; p++)
        out += *p == '\\' ? "\\\\" : *p == '\n' ? "\\n" : std::string(1, *p);
    return out;
}

} // namespace

void Metrics::connected(const std::string &platform) {
    families_.clear();
    platform_ = platform;
    up_ = true;
    fullReport_ = false;
}

void Metrics::disconnected() {
    families_.clear();
    up_ = false;
}

// Ends the current report and begins the next. Samples are pruned only if ethertype lines were
// seen, because shorter reports lack many entries that still exist. A sample last set in report 3
// survives a short report 4 and is erased when a full report 5 ends without it.
void Metrics::startReport() {
    if (fullReport_)
        for (auto &[name, family] : families_)
            std::erase_if(family.samples,
                          [this](const auto &s) { return s.second.report != report_; });
    fullReport_ = false;
    report_++;
}

void Metrics::add(const ParsedLine &line, const ReportNames &names) {
    const LineShape *shape = line.shape;
    if (shape == nullptr || shape->metric == nullptr || shape == &dropSiteShape()) return;
    // The first port's counter line opens a report. The call has to come before the samples are
    // stored, so that this line's values carry the new report number.
    if (std::string_view(shape->keyword) == "counter" && line.values[0].number == names.firstPort())
        startReport();
    if (std::string_view(shape->keyword) == "ethertype") fullReport_ = true;
    std::string labels;
    if (shape->fixedLabel) label(labels, shape->fixedLabel, shape->fixedValue);
    for (const Value &v : line.values) {
        switch (v.spec->kind) {
        case Field::Port:
            label(labels, v.spec->name, v.text);
            if (const std::string *name = names.name(long(v.number))) label(labels, "name", *name);
            break;
        case Field::Ethertype: {
            char hex[16];
            // Pads to four hex digits, so 2048 becomes 0x0800.
            std::snprintf(hex, sizeof(hex), "0x%04llx", (unsigned long long)(v.number & 0xFFFF));
            label(labels, v.spec->name, hex);
            break;
        }
        case Field::Number:
        case Field::Text:
            label(labels, v.spec->name, v.text);
            break;
        default:
            break;
        }
    }
    if (!labels.empty()) labels += "}";
    for (const Value &v : line.values) {
        bool counter = v.spec->kind == Field::Counter;
        if (!counter && v.spec->kind != Field::Gauge) continue;
        std::string name = std::string("vantl_") + shape->metric + "_" + v.spec->name;
        if (counter) name += "_total";
        Family &f = families_[name];
        if (f.type == nullptr) {
            f.help = v.spec->help;
            f.type = counter ? "counter" : "gauge";
        }
        // Replaces the earlier value instead of adding to it, and the new report number protects
        // the sample from the next pruning.
        f.samples[labels] = {v.number, report_};
    }
}

std::string Metrics::text(const DropTotals &drops) const {
    std::string out;
    auto family = [&out](const std::string &name, const std::string &help, const char *type) {
        out += "# HELP " + name + " " + helpText(help.c_str()) + "\n";
        out += "# TYPE " + name + " " + type + "\n";
    };
    family("vantl_dataplane_up", "1 while a dataplane is connected", "gauge");
    out += std::string("vantl_dataplane_up ") + (up_ ? "1" : "0") + "\n";
    if (up_) {
        family("vantl_dataplane_info", "The connected dataplane's platform line", "gauge");
        std::string labels;
        label(labels, "platform", platform_);
        out += "vantl_dataplane_info" + labels + "} 1\n";
    }
    // Drop totals are held outside this class, so they are hidden here while no dataplane is
    // connected.
    if (up_ && !drops.all().empty()) {
        const LineShape &shape = dropSiteShape();
        family("vantl_drop_site_packets_total", shape.fields[1].help, "counter");
        for (const auto &[number, total] : drops.all()) {
            const char *site = dropSiteName(int(number));
            std::string labels;
            label(labels, "number", std::to_string(number));
            label(labels, "site", site ? site : "unnamed");
            out += "vantl_drop_site_packets_total" + labels + "} " + std::to_string(total) + "\n";
        }
    }
    for (const auto &[name, f] : families_) {
        // Pruning can empty a family without removing it; skipping it avoids HELP and TYPE lines
        // with no samples.
        if (f.samples.empty()) continue;
        family(name, f.help, f.type);
        for (const auto &[labels, sample] : f.samples)
            out += name + labels + " " + std::to_string(sample.value) + "\n";
    }
    return out;
}

} // namespace tools
