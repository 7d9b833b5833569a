#include "RunSummary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

std::string runSummaryJson(const RunSummary& r) {
    const Settings& s = r.settings;
    nlohmann::ordered_json settings = {
        {"delta_iterations", s.delta_iterations},
        {"batch_size", s.batch_size},
        {"eta", s.eta},
        {"mu", s.mu},
        {"rho", s.rho},
        {"lambda", s.lambda},
        {"rule", s.typeOfLearning},
        {"weight_factor", s.weightFactor},
        {"bias_factor", s.biasFactor},
        {"structure", structureText(s.structure)},
        {"mean_n", s.meanN},
        {"x_min", s.x_min},
        {"x_max", s.x_max},
        {"post_filename", s.post_filename},
    };
    nlohmann::ordered_json j;
    j["settings"] = settings;
    j["seed"] = s.seed ? nlohmann::ordered_json(*s.seed) : nlohmann::ordered_json(nullptr);
    j["best_loss"] = r.bestLoss;
    j["table_loss"] = r.tableLoss;
    j["last_stage_losses"] = r.lastStageLosses;
    j["wall_seconds"] = r.wallSeconds;
    j["clock_ticks"] = r.clockTicks;
    j["threads"] = r.threads;
    j["files"] = r.files;
    j["version"] = programVersion();
    // Invalid UTF-8 in a path or the suffix is written as U+FFFD rather than refused.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

bool fail(const std::string& what, const std::string& path, int error) {
    std::cerr << "ffnn: cannot " << what << " '" << path << "': " << (error != 0 ? std::strerror(error) : "I/O error")
              << std::endl;
    return false;
}

}  // namespace

bool writeRunSummary(const std::string& path, const RunSummary& summary) {
    const std::string text = runSummaryJson(summary) + '\n';
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return fail("create a temporary file for", path, errno);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            close(fd);
            unlink(temporary.c_str());
            return fail("write", temporary, error);
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp makes the file private; a summary is read like the other files.
    const mode_t mask = umask(0);
    umask(mask);
    const bool modeSet = fchmod(fd, 0666 & ~mask) == 0;
    const int modeError = errno;
    if (close(fd) != 0 || !modeSet) {
        const int error = modeSet ? errno : modeError;
        unlink(temporary.c_str());
        return fail("write", temporary, error);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return fail("rename " + temporary + " to", path, error);
    }
    return true;
}
