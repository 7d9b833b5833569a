// Config files: the reader (one "name = value" a line, quotes and escapes,
// comments) and the writer of the same form (ffnn --dry-run).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "settings/Settings.h"
#include "settings/SettingsRows.h"

namespace {

using namespace settings_detail;

// A text value as a config file writes it: in double quotes, with escapes.
std::string quotedText(const std::string& text) {
    std::string q = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            q += '\\';
            q += c;
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\r') {
            q += "\\r";
        } else if (c == '\t') {
            q += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", u);
            q += escape;
        } else {
            q += c;
        }
    }
    return q + "\"";
}


// --- Config files -------------------------------------------------------------------

const off_t maxConfigBytes = 1 << 20;

// The whole file, when it is a regular file of at most 1 MiB; opened
// without blocking, so a FIFO or a device is refused at once.
std::string readConfigBytes(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw UsageError("--config " + inQuotes(path) + ": cannot read it: " + std::strerror(errno));
    struct stat st {};
    std::string text;
    std::string problem;
    if (fstat(fd, &st) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (st.st_size > maxConfigBytes)
        problem = "larger than 1 MiB";
    else {
        text.resize(static_cast<size_t>(maxConfigBytes) + 1);
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = std::string("read error: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        if (problem.empty() && got > static_cast<size_t>(maxConfigBytes)) problem = "larger than 1 MiB";
    }
    close(fd);
    if (!problem.empty()) throw UsageError("--config " + inQuotes(path) + ": cannot read it: " + problem);
    return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && isBlank(text[a])) a++;
    while (b > a && isBlank(text[b - 1])) b--;
    return text.substr(a, b - a);
}

// A quoted value from its opening quote at text[0]: "..." with the escapes
// \" \\ \n \r \t and \xHH, or '...' as it stands. Sets rest to what follows.
std::optional<std::string> unquote(const std::string& text, std::string& rest) {
    const char quote = text[0];
    std::string value;
    for (size_t i = 1; i < text.size(); i++) {
        const char c = text[i];
        if (c == quote) {
            rest = text.substr(i + 1);
            return value;
        }
        if (c != '\\' || quote == '\'') {
            value += c;
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'x': {
                if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                    return std::nullopt;
                value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace settings_detail {

// The settings of a config file, in file order: one "name = value" a line
// (a name alone: "true"), '#' or ';' lines and text after '#' are comments,
// blank lines are skipped, a UTF-8 byte-order mark at the start too.
std::vector<Given> readConfigFile(const std::string& path) {
    std::string text = readConfigBytes(path);
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) text.erase(0, 3);
    std::vector<Given> given;
    std::map<std::string, std::string> seen;  // row name -> the spelling that gave it
    std::string section;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = trimmed(line);
        const std::string at = path + ":" + std::to_string(number) + ": ";
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = trimmed(line.substr(1, line.size() - 2)) + ".";
            continue;
        }
        const size_t equals = line.find('=');
        std::string name = trimmed(line.substr(0, equals));
        std::string value = equals == std::string::npos ? "true" : trimmed(line.substr(equals + 1));
        const bool quoted = equals != std::string::npos && !value.empty() && (value[0] == '"' || value[0] == '\'');
        if (equals == std::string::npos) {
            name = trimmed(name.substr(0, name.find('#')));
        } else if (quoted) {
            std::string rest;
            const auto v = unquote(value, rest);
            rest = trimmed(rest);
            if (!v || !(rest.empty() || rest[0] == '#'))
                throw UsageError(at + name + " " + inQuotes(value) + " is not accepted: a quoted value must end " +
                                 "with its quote, then only a comment");
            value = *v;
        } else {
            value = trimmed(value.substr(0, value.find('#')));
        }
        const Row* r = section.empty() ? findRow(name) : nullptr;
        const std::string unknown = at + "unknown setting " + inQuotes(section + name) +
                                    " (the names are the options' without '--', as batch_size or batch-size)";
        if (r == nullptr && section.empty() && !name.empty() && name.find('-') == std::string::npos) {
            // A rule program's param, or refused once the program is known.
            if (seen.count(name) > 0) throw UsageError(at + name + " is given twice (first as " + seen[name] + ")");
            seen[name] = name;
            given.push_back({nullptr, value, path + ": " + name, name, unknown});
            continue;
        }
        if (r == nullptr) throw UsageError(unknown);
        if (!quoted && value.find_first_of(" \t") != std::string::npos)
            throw UsageError(at + name + " " + inQuotes(value) + " is not accepted: expected one value, " +
                             acceptedText(*r) + " (quote a text with blanks)");
        const auto earlier = seen.find(r->name);
        if (earlier != seen.end())
            throw UsageError(at + name + " is given twice (first as " + earlier->second + ")");
        seen[r->name] = name;
        given.push_back({r, value, path + ": " + name});
    }
    return given;
}

}  // namespace settings_detail

using namespace settings_detail;

std::string settingsConfigText(const Settings& s) {
    std::ostringstream out;
    for (const Row& r : rows()) {
        const std::string value = r.show(s);
        if (r.kind == Kind::Seed && !s.seed) continue;
        if (emptyIsUnset(r) && value.empty()) continue;
        // A rule program's path is a text too (blanks, quotes).
        const bool text = r.kind == Kind::Text || (r.choiceNames == updateRuleNames && !s.rule_file.empty());
        out << r.name << " = " << (text ? quotedText(value) : value) << '\n';
    }
    // A rule program's params, which a config file takes by name.
    if (s.ruleProgram != nullptr)
        for (size_t k = 0; k < s.ruleProgram->params().size(); k++)
            out << s.ruleProgram->params()[k].name << " = " << showValue(s.ruleProgram->paramValues[k]) << '\n';
    return out.str();
}
