#include "run/RunSummary.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "settings/BuildInfo.h"

std::string runSummaryJson(const RunSummary& r) {
    const Settings& s = r.settings;
    nlohmann::ordered_json j;
    j["settings"] = summarySettings(s);
    // A rule program: enough to run it again (its text), and its content's hash.
    if (s.ruleProgram != nullptr) {
        const RuleProgram& p = *s.ruleProgram;
        nlohmann::ordered_json params = nlohmann::ordered_json::object();
        for (size_t k = 0; k < p.params().size(); k++) params[p.params()[k].name] = p.paramValues[k];
        j["rule_program"] = {{"name", p.name()}, {"path", p.path()}, {"sha256", p.sha256()}, {"params", params},
                             {"text", p.text()}};
    }
    j["seed"] = s.seed ? nlohmann::ordered_json(*s.seed) : nlohmann::ordered_json(nullptr);
    j["best_loss"] = r.bestLoss;
    j["table_loss"] = r.tableLoss;
    if (r.holdoutLoss)
        j["holdout_loss"] = std::isfinite(*r.holdoutLoss) ? nlohmann::ordered_json(*r.holdoutLoss) : nlohmann::ordered_json(nullptr);
    j["last_stage_losses"] = r.lastStageLosses;
    j["diverged"] = r.diverged;
    j["wall_seconds"] = r.wallSeconds;
    j["clock_ticks"] = r.clockTicks;
    j["threads"] = r.threads;
    j["files"] = r.files;
    j["version"] = programVersion();
    nlohmann::ordered_json stageBest = nlohmann::ordered_json::array();
    for (const std::optional<double>& b : r.stageBestLosses)
        stageBest.push_back(b && std::isfinite(*b) ? nlohmann::ordered_json(*b) : nlohmann::ordered_json(nullptr));
    j["stage_best_losses"] = stageBest;
    const BuildInfo b = buildInfo();
    const std::string dirty = b.dirty;
    j["build"] = {{"version", b.version},
                  {"commit", b.commit},
                  {"dirty", dirty == "unknown" ? nlohmann::ordered_json("unknown") : nlohmann::ordered_json(dirty == "true")},
                  {"compiler", b.compiler},
                  {"flags", b.flags},
                  {"isa", b.isa},
                  {"host", r.host},
                  {"started", r.started}};
    // Invalid UTF-8 in a path or the suffix is written as U+FFFD rather than refused.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
