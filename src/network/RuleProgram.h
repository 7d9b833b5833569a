// A rule program (--rule file:PATH): an update rule written in the
// expression language (docs/rules.md), compiled once before a run, with the
// values of its params. The networks share one, read-only, and run it in
// place of the built-in rule's arithmetic on both training paths
// (FFNN::updateW/updateB and the fast path's update), an array at a time
// through the chunk evaluator, each element computed by the same
// instructions on the same values whatever the array's length, so both
// paths and every kernel level give the same bits.
//
// The program's names: element inputs g (the batch-mean gradient the
// built-in rules read), w (the weight or bias, the output) and is_bias (1 or
// 0); uniforms t (updates so far, this one included, from 1), T (the run's
// updates), stage (the stage being trained, from 1), the coefficients eta,
// mu, rho, beta1, beta2, epsilon as the settings give them (eta scheduled by
// --eta-schedule when one is given); the reduction norm(g), the L2 norm of
// the whole gradient (every weight and bias, squares summed from 0.0 in the
// fast path's block order, then the root); then its params.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "language/Expression.h"
#include "network/UpdateRules.h"

class RuleProgram {
public:
    // The uniforms' places, in the vocabulary's order (norm(g) after them,
    // then the params).
    enum Uniform : int { timeUniform, totalUniform, stageUniform, etaUniform, muUniform, rhoUniform, beta1Uniform,
                         beta2Uniform, epsilonUniform, normUniform, firstParamUniform };
    // Elements a chunk evaluation takes at most.
    static constexpr std::size_t chunk = 64;

    // The vocabulary of a rule program; reserved: names a param or state may not take (the settings').
    static language::Vocabulary vocabulary(const std::vector<std::string>& reserved);

    // A program from its text; where names it in messages (the file's path).
    // On refusal a null program and error "WHERE:LINE:COL: message".
    struct Made {
        std::shared_ptr<RuleProgram> program;
        std::string error;
    };
    static Made compile(const std::string& text, const std::string& where, const std::vector<std::string>& reserved);
    // A program read from a file: a regular file of at most the language's
    // limit, read once; refused as compile does, or with "cannot read it: ..."
    // (the path before it) when the file cannot be read.
    static Made load(const std::string& path, const std::vector<std::string>& reserved);

    const language::Program& program() const { return *program_; }
    const std::string& text() const { return text_; }
    const std::string& path() const { return path_; }
    // The file's name without its folder and its extension ("lion" for rules/lion.rule).
    const std::string& name() const { return name_; }
    // SHA-256 of the text, 64 hexadecimal digits.
    const std::string& sha256() const { return sha256_; }
    const std::vector<language::Param>& params() const { return program_->params(); }
    int stateCount() const { return static_cast<int>(program_->states().size()); }
    // Whether the text reads norm(g) (the host computes it only then).
    bool readsNorm() const { return readsNorm_; }
    // Whether the text reads the learning coefficient of that name (eta, mu, ...).
    bool readsCoefficient(const char* name) const;

    // The params' values in declaration order, the defaults until set.
    std::vector<double> paramValues;
    // The index of a param by name, -1 when none.
    int paramIndex(const std::string& name) const;

    // The uniforms of one update into u (uniformCount() values).
    void fillUniforms(double* u, const RuleCoefficients& c, double t, double T, double stage, double norm) const;
    std::size_t uniformCount() const { return program_->uniformCount(); }

    // One update of n elements: w updated in place, g, isBias (n each),
    // states[k] (n each, updated), in chunks of at most chunk elements.
    void apply(double* w, const double* g, const double* isBias, double* const* states, int n, const double* uniforms,
               language::Workspace& ws) const;

private:
    RuleProgram() = default;
    std::unique_ptr<language::Program> program_;
    std::string text_, path_, name_, sha256_;
    bool readsNorm_ = false;
};
