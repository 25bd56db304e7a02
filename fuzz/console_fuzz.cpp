// libFuzzer harness over the local console: each input is command lines,
// then after a line "!console" words typed at the console, read as the
// console reads them (whitespace-separated, at most 1023 characters; words
// that would end the process are left out). Every listing must be its
// header line and rows of its table's columns, the help its thirteen lines,
// and anything else the "unknown command" line with the word.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/console.h"
#include "harness.h"
#include "reportrows.h"
#include "runtime/reclaim.h"
#include "testhost.h"

namespace {

testhost::Context &context() { return fuzz::context(); }

// Columns of each listing's rows (the header line has other spacing).
int columnsOf(char key) {
    switch (key) {
    case 'i':
        return 7;
    case 'p':
        return 4;
    case 'b':
        return 4;
    case 'm':
        return 6;
    case '4':
        return 7;
    case '6':
        return 7;
    case 'n':
        return 6;
    case 'q':
        return 4;
    case 'o':
        return 4;
    case 'v':
        return 3;
    default:
        return 0;
    }
}

std::vector<std::string> linesOf(const std::string &out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t lf = out.find('\n', at);
        if (lf == std::string::npos) std::abort(); // every line ends
        lines.push_back(out.substr(at, lf - at));
        at = lf + 1;
    }
    return lines;
}

size_t fields(const std::string &line) {
    size_t n = 0;
    bool inField = false;
    for (char ch : line) {
        bool space = ch == ' ';
        if (!space && !inField) n++;
        inField = !space;
    }
    return n;
}

void check(const std::string &word, const std::string &out) {
    std::vector<std::string> lines = linesOf(out);
    char key = char(std::tolower(static_cast<unsigned char>(word[0])));
    if (key == 'h' || key == '?') {
        if (lines.size() != 13 || lines[0] != "commands:") std::abort();
        return;
    }
    int columns = columnsOf(key);
    if (columns == 0) {
        if (lines.size() != 1 || lines[0] != "unknown command '" + word + "', try ?") std::abort();
        return;
    }
    if (lines.empty()) std::abort(); // the header, even for an empty table
    for (size_t i = 1; i < lines.size(); i++)
        if (fields(lines[i]) != size_t(columns)) std::abort();
}

void typed(const std::string &word) {
    char key = char(std::tolower(static_cast<unsigned char>(word[0])));
    if (key == 'x') return; // the exit
    char *text = nullptr;
    size_t length = 0;
    FILE *saved = stdout;
    stdout = open_memstream(&text, &length);
    {
        vantl::ReadSection section; // as the console's loop runs each command
        vantl::consoleCommand(word.c_str());
    }
    std::fclose(stdout);
    stdout = saved;
    check(word, std::string(text, length));
    std::free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    testhost::Context &c = context();
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t split = input.find("!console");
    std::string lines = input.substr(0, split);
    size_t at = 0;
    while (at < lines.size()) {
        size_t lf = lines.find('\n', at);
        testhost::command(c, lines.substr(at, lf == std::string::npos ? lf : lf - at));
        at = lf == std::string::npos ? lines.size() : lf + 1;
    }
    if (split == std::string::npos) return 0;
    // Words as "%1023s" reads them: runs of bytes that are not white space.
    std::string words = input.substr(split + 8);
    size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && std::isspace(static_cast<unsigned char>(words[i])))
            i++;
        size_t start = i;
        while (i < words.size() && !std::isspace(static_cast<unsigned char>(words[i])) &&
               i - start < 1023)
            i++;
        if (i > start && words.find('\0', start) >= i) typed(words.substr(start, i - start));
    }
    return 0;
}
