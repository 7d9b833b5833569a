#include "EventLog.h"

#include <fcntl.h>
#include <unistd.h>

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

bool EventLog::write(const StageEvent& event) {
    const std::string line = stageEventJson(event) + '\n';
    // One call for the whole line, so a reader sees it all or none of it;
    // the loop only takes up what a short write left (a full disk).
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool EventLog::close() {
    const int f = fd;
    fd = -1;
    return f < 0 || ::close(f) == 0;
}
