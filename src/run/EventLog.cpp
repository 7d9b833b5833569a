#include "run/EventLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cmath>

#include <nlohmann/json.hpp>

namespace {

nlohmann::ordered_json number(double value) {
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string stageEventJson(const StageEvent& e) {
    nlohmann::ordered_json losses = nlohmann::ordered_json::array();
    for (const double loss : e.losses) losses.push_back(number(loss));
    nlohmann::ordered_json j;
    j["stage"] = e.stage;
    j["epochs"] = e.epochs;
    j["losses"] = losses;
    j["best_loss"] = e.bestLoss ? number(*e.bestLoss) : nlohmann::ordered_json(nullptr);
    if (e.holdoutLoss) j["holdout_loss"] = number(*e.holdoutLoss);
    j["wall_seconds"] = e.wallSeconds;
    return j.dump();
}

EventLog::~EventLog() {
    if (fd >= 0) ::close(fd);
}

bool EventLog::open(const std::string& p) {
    path = p;
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd >= 0;
}

namespace {

// A reader of a file that grows sees one write page by page, so a line
// across a page boundary could be read in part. No line crosses a multiple
// of 4096 bytes (one page or a fraction of one): a line after which less
// room is left before the next boundary than the longest line can take is
// padded with blanks up to it, which JSON allows after the object.
constexpr size_t pageBlock = 4096;
constexpr size_t longestLine = 1024;  // a stage's line is below 400 bytes

}  // namespace

bool EventLog::write(const StageEvent& event) {
    std::string line = stageEventJson(event) + '\n';
    assert(line.size() <= longestLine);
    const size_t room = (pageBlock - (written + line.size()) % pageBlock) % pageBlock;
    if (room < longestLine) line.insert(line.size() - 1, room, ' ');
    // One call for the whole line; the loop only takes up what a short
    // write left (a full disk).
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    written += line.size();
    return true;
}

bool EventLog::close() {
    const int f = fd;
    fd = -1;
    return f < 0 || ::close(f) == 0;
}
