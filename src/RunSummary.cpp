#include "RunSummary.h"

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
    j["diverged"] = r.diverged;
    j["wall_seconds"] = r.wallSeconds;
    j["clock_ticks"] = r.clockTicks;
    j["threads"] = r.threads;
    j["files"] = r.files;
    j["version"] = programVersion();
    // Invalid UTF-8 in a path or the suffix is written as U+FFFD rather than refused.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
