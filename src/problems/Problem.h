// The problem a run learns, from the target setting's text: a built-in
// target by name ("parabola"), a formula in x ("formula:EXPR") or the
// points of a data file ("data:FILE"). Loaded once, before anything is
// created (the settings' check), and then shared by the run's threads,
// which only read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "language/Expression.h"
#include "problems/DataTarget.h"
#include "problems/Targets.h"

namespace problems {

enum class Kind { builtin, formula, data };

constexpr const char* formulaPrefix = "formula:";
constexpr const char* dataPrefix = "data:";

// The kind a target text names, and what follows its prefix (the name
// itself for a built-in target).
struct TargetText {
    Kind kind = Kind::builtin;
    std::string body;
};
TargetText splitTarget(const std::string& target);

// Whether the text can name a target at all: a built-in name, "formula:"
// and a formula, or "data:" and a file name without control characters.
// What the formula or the file holds is judged by loadProblem.
bool targetTextAccepted(const std::string& target);

class Problem {
public:
    Kind kind = Kind::builtin;
    Target builtin = Target::parabola;
    std::optional<DataTarget> data;  // kind data
    std::shared_ptr<const language::Program> formula;  // kind formula: the formula in x
    std::string canonicalTarget;     // the target text with a formula in canonical form
    std::uint64_t serial = 0;        // this problem's number among those loaded, from 1

    // f(x): the built-in target, the formula (its one-value evaluator), or
    // the points interpolated. A formula evaluates in workspace, registers
    // made for it (a network's own); null: this thread's, made at its first
    // call.
    double value(double x, language::Workspace* workspace = nullptr) const;
    // t[s] = the formula at x[s] for s < n, by its chunk evaluator, in
    // pieces of at most formulaChunk, in workspace as for value. Kind
    // formula only; allocates nothing after a thread's first call.
    void formulaValues(const double* x, double* t, int n, language::Workspace* workspace = nullptr) const;
};

// The most values one call of the formula's chunk evaluator takes.
constexpr int formulaChunk = 128;
// The names a target formula may use besides the language's own: x.
language::Vocabulary targetVocabulary();

// The problem of a target text: a built-in target, a formula compiled, or a
// data file read, checked and split with the held-out fraction holdout by
// a shuffle seeded with splitSeed (none: from the clock, once). holdout
// must be 0 for a target that is not data. A refused text gives nothing and
// error, one line (a formula's error adds its line and a caret under it):
// "--target 'data:p.txt': p.txt:3:5: ..." and the like. The problem of the
// last text, holdout and seed loaded is kept, so that the check before a run
// and the run itself read a data file once.
std::shared_ptr<const Problem> loadProblem(const std::string& target, double holdout,
                                           std::optional<std::uint32_t> splitSeed, NumberParser parse,
                                           std::string& error);

// The shuffle's seed for a run's seed: splitmix64 of the seed with a tag of
// its own, so that the split draws nothing of the training's sequence.
std::uint64_t holdoutSeed(std::uint32_t seed);

}  // namespace problems
