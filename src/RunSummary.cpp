#include "RunSummary.h"

#include <nlohmann/json.hpp>

std::string runSummaryJson(const RunSummary& r) {
    const Settings& s = r.settings;
    nlohmann::ordered_json j;
    j["settings"] = summarySettings(s);
    j["seed"] = s.seed ? nlohmann::ordered_json(*s.seed) : nlohmann::ordered_json(nullptr);
    j["best_loss"] = r.bestLoss;
    j["table_loss"] = r.tableLoss;
    j["last_stage_losses"] = r.lastStageLosses;
    j["diverged"] = r.diverged;
    j["wall_seconds"] = r.wallSeconds;
    j["clock_ticks"] = r.clockTicks;
    j["threads"] = r.threads;
    j["files"] = r.files;
    j["version"] = programVersion();
    // Invalid UTF-8 in a path or the suffix is written as U+FFFD rather than refused.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
