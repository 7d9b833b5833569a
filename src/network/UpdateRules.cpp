#include "network/UpdateRules.h"

#include <cassert>
#include <cmath>
#include <string_view>

const char* const updateRuleNames[ruleCount] = {"plain", "momentum", "accumulated-square", "decaying-square", "adam"};

namespace {

// The ranges, rule by rule: the learning rate on a logarithmic scale from
// 1e-4 to 1, the decays and the momentum on linear ones that take their
// setting's 0 where the rule allows it.
constexpr RuleCoefficientRange etaRange{"eta", 1e-4, 1.0, true};
constexpr RuleCoefficientRange muRange{"mu", 0.0, 0.99, false};
const RuleCoefficientRange plainRanges[] = {etaRange};
const RuleCoefficientRange momentumRanges[] = {etaRange, muRange};
const RuleCoefficientRange accumulatedSquareRanges[] = {etaRange, muRange};
const RuleCoefficientRange decayingSquareRanges[] = {etaRange, muRange, {"rho", 0.0, 0.999, false}};
const RuleCoefficientRange adamRanges[] = {
    etaRange, {"beta1", 0.5, 0.99, false}, {"beta2", 0.9, 0.9999, false}, {"epsilon", 1e-10, 1e-2, true}};

template <std::size_t n>
constexpr RuleCoefficientList listOf(const RuleCoefficientRange (&ranges)[n]) {
    return {ranges, static_cast<int>(n)};
}

}  // namespace

const RuleCoefficientList ruleCoefficientRanges[ruleCount] = {
    listOf(plainRanges), listOf(momentumRanges), listOf(accumulatedSquareRanges), listOf(decayingSquareRanges),
    listOf(adamRanges)};

const RuleCoefficientRange* coefficientRange(const char* setting) {
    for (int rule = 0; rule < ruleCount; rule++) {
        const RuleCoefficientList& list = ruleCoefficientRanges[rule];
        for (int k = 0; k < list.count; k++)
            if (std::string_view(list.entries[k].name) == setting) return &list.entries[k];
    }
    return nullptr;
}

bool ruleReads(int rule, const char* setting) {
    if (!isUpdateRule(rule)) return false;
    const RuleCoefficientList& list = ruleCoefficientRanges[rule];
    for (int k = 0; k < list.count; k++)
        if (std::string_view(list.entries[k].name) == setting) return true;
    return false;
}

namespace {

// The places of the state buffers in applyRule's state array.
enum : int { step, previousStep, square, previousSquare, adamMean, adamSquare };

}  // namespace

void applyRule(UpdateRule rule, const RuleCoefficients& c, double* w, const double* g, double* const* state, int n) {
    assert(isUpdateRule(rule));
    double* const d = state[step];
    double* const p = state[previousStep];
    double* const r = state[square];
    double* const q = state[previousSquare];
    double* const m = state[adamMean];
    double* const v = state[adamSquare];
    const double eta = c.eta, mu = c.mu, rho = c.rho;
    switch (rule) {
        case plainRule:
            for (int e = 0; e < n; e++) {
                const double s = d[e];
                d[e] = (-eta) * g[e];
                w[e] = w[e] + d[e];
                p[e] = s;
            }
            break;
        case momentumRule:
            for (int e = 0; e < n; e++) {
                const double s = d[e];
                d[e] = mu * p[e] - ((1 - mu) * eta) * g[e];
                w[e] = w[e] + d[e];
                p[e] = s;
            }
            break;
        case accumulatedSquareRule:
            for (int e = 0; e < n; e++) {
                const double s = d[e];
                const double t = r[e] < 1 ? 1.0 : 0.0;
                d[e] = mu * p[e] - ((1 - mu) * eta / std::sqrt(t + r[e])) * g[e];
                r[e] = r[e] + g[e] * g[e];
                w[e] = w[e] + d[e];
                p[e] = s;
            }
            break;
        case decayingSquareRule:
            for (int e = 0; e < n; e++) {
                const double s = d[e];
                const double rOld = r[e];
                r[e] = rho * q[e] + ((1 - rho) * g[e]) * g[e];
                const double t = r[e] < 1 ? 1.0 : 0.0;
                d[e] = mu * p[e] - ((1 - mu) * eta / std::sqrt(t + r[e])) * g[e];
                q[e] = rOld;
                w[e] = w[e] + d[e];
                p[e] = s;
            }
            break;
        case adamRule: {
            const double beta1 = c.beta1, beta2 = c.beta2, epsilon = c.epsilon;
            const double c1 = c.correction1, c2 = c.correction2;
            for (int e = 0; e < n; e++) {
                const double s = d[e];
                m[e] = beta1 * m[e] + (1 - beta1) * g[e];
                v[e] = beta2 * v[e] + (1 - beta2) * g[e] * g[e];
                d[e] = ((-eta) * (m[e] / c1)) / (std::sqrt(v[e] / c2) + epsilon);
                w[e] = w[e] + d[e];
                p[e] = s;
            }
            break;
        }
    }
}

RuleCoefficients adamCorrections(RuleCoefficients c, const AdamCount& count) {
    c.correction1 = 1 - count.beta1Power * c.beta1;
    c.correction2 = 1 - count.beta2Power * c.beta2;
    return c;
}

void countAdamUpdate(AdamCount& count, const RuleCoefficients& c) {
    count.updates++;
    count.beta1Power = count.beta1Power * c.beta1;
    count.beta2Power = count.beta2Power * c.beta2;
}
