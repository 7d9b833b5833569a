#include "problems/Problem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace problems {

TargetText splitTarget(const std::string& target) {
    const std::string formula = formulaPrefix, data = dataPrefix;
    if (target.compare(0, formula.size(), formula) == 0) return {Kind::formula, target.substr(formula.size())};
    if (target.compare(0, data.size(), data) == 0) return {Kind::data, target.substr(data.size())};
    return {Kind::builtin, target};
}

bool targetTextAccepted(const std::string& target) {
    const TargetText t = splitTarget(target);
    switch (t.kind) {
        case Kind::builtin:
            return targetNamed(t.body).has_value();
        case Kind::formula:
            return !t.body.empty();
        case Kind::data:
            for (const char c : t.body)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
            return !t.body.empty();
    }
    return false;
}

namespace {

std::atomic<std::uint64_t> problemsLoaded{0};

// This thread's registers for the formula of the problem numbered serial,
// made at its first evaluation of it (by number: a later formula may take
// the address of a freed one).
language::Workspace& workspaceFor(const language::Program& program, std::uint64_t serial) {
    thread_local std::uint64_t owner = 0;
    thread_local std::unique_ptr<language::Workspace> workspace;
    if (owner != serial || !workspace) {
        workspace.reset(new language::Workspace(program));
        owner = serial;
    }
    return *workspace;
}

}  // namespace

language::Vocabulary targetVocabulary() {
    language::Vocabulary v;
    v.elementInputs = {"x"};
    return v;
}

double Problem::value(double x, language::Workspace* workspace) const {
    switch (kind) {
        case Kind::builtin:
            return targetValue(builtin, x);
        case Kind::data:
            return data->interpolate(x);
        case Kind::formula:
            return formula->evaluate(&x, nullptr, nullptr,
                                     workspace != nullptr ? *workspace : workspaceFor(*formula, serial));
    }
    return targetValue(builtin, x);
}

void Problem::formulaValues(const double* x, double* t, int n, language::Workspace* given) const {
    language::Workspace& workspace = given != nullptr ? *given : workspaceFor(*formula, serial);
    for (int start = 0; start < n; start += formulaChunk) {
        const int m = n - start < formulaChunk ? n - start : formulaChunk;
        const double* inputs[] = {x + start};
        formula->evaluateChunk(static_cast<std::size_t>(m), inputs, nullptr, nullptr, t + start, workspace);
    }
}

std::uint64_t holdoutSeed(std::uint32_t seed) {
    std::uint64_t z = (static_cast<std::uint64_t>(seed) ^ 0x686f6c646f7574u) + 0x9e3779b97f4a7c15u;  // "holdout"
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

namespace {

// The shortest text that reads back as v.
std::string shortest(double v) {
    char buffer[32];
    for (int digits = 1; digits <= 17; digits++) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
        if (std::strtod(buffer, nullptr) == v) break;
    }
    return buffer;
}

struct Loaded {
    std::string target;
    double holdout = 0;
    std::optional<std::uint32_t> seed;
    std::uint32_t clockSeed = 0;  // the split's seed of a run without one
    std::shared_ptr<const Problem> problem;
};

std::mutex loadedMutex;
Loaded loaded;

std::shared_ptr<const Problem> load(const std::string& target, double holdout, std::uint32_t seed, NumberParser parse,
                                    std::string& error) {
    const std::string given = "--target '" + target + "'";
    const TargetText t = splitTarget(target);
    auto problem = std::make_shared<Problem>();
    problem->serial = ++problemsLoaded;
    problem->kind = t.kind;
    problem->canonicalTarget = target;
    if (t.kind != Kind::data && holdout != 0) {
        error = "--holdout holds out points of a data target (--target data:FILE), and " + given + " has none";
        return nullptr;
    }
    switch (t.kind) {
        case Kind::builtin: {
            const std::optional<Target> named = targetNamed(t.body);
            if (!named) {
                error = given + " is not accepted: expected " + targetNameList() + ", formula:EXPR or data:FILE";
                return nullptr;
            }
            problem->builtin = *named;
            return problem;
        }
        case Kind::formula: {
            language::Compiled compiled = language::compileFormula(t.body, targetVocabulary(), formulaChunk);
            if (!compiled.program) {
                // "--target:1:5: message", the formula and a caret under the column.
                error = language::formatError("--target", t.body, compiled.error);
                if (!error.empty() && error.back() == '\n') error.pop_back();
                return nullptr;
            }
            problem->formula = std::move(compiled.program);
            problem->canonicalTarget = formulaPrefix + problem->formula->canonical();
            return problem;
        }
        case Kind::data: {
            if (!targetTextAccepted(target)) {
                error = given + " is not accepted: expected a file name after data:, without control characters";
                return nullptr;
            }
            std::string text;
            const std::string readProblem = readDataFile(t.body, text);
            if (!readProblem.empty()) {
                error = given + ": " + t.body + ": " + readProblem;
                return nullptr;
            }
            DataError dataError;
            const std::optional<DataPoints> points = parseDataPoints(text, parse, dataError);
            if (!points) {
                error = given + ": " + dataErrorText(t.body, dataError);
                return nullptr;
            }
            const std::size_t n = points->x.size();
            const std::size_t h = holdoutCount(n, holdout);
            if (holdout > 0 && h == 0) {
                error = "--holdout " + shortest(holdout) + " holds out no point of the " + std::to_string(n) +
                        " of " + t.body + " (it holds out floor(F * points)): give a larger fraction";
                return nullptr;
            }
            if (h >= n) {
                error = "--holdout leaves no training point of the " + std::to_string(n) + " of " + t.body +
                        ": give a smaller fraction";
                return nullptr;
            }
            problem->data.emplace(*points, holdout, holdoutSeed(seed));
            return problem;
        }
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<const Problem> loadProblem(const std::string& target, double holdout,
                                           std::optional<std::uint32_t> splitSeed, NumberParser parse,
                                           std::string& error) {
    std::lock_guard<std::mutex> lock(loadedMutex);
    if (loaded.problem && loaded.target == target && loaded.holdout == holdout && loaded.seed == splitSeed)
        return loaded.problem;
    const std::uint32_t clockSeed =
        static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(std::clock());
    std::shared_ptr<const Problem> problem = load(target, holdout, splitSeed.value_or(clockSeed), parse, error);
    if (problem) loaded = {target, holdout, splitSeed, clockSeed, problem};
    return problem;
}

}  // namespace problems
