#include "UpdateRules.h"

#include <cassert>
#include <cmath>

const char* const updateRuleNames[ruleCount] = {"plain", "momentum", "accumulated-square", "decaying-square"};

namespace {

// The places of the state buffers in applyRule's state array.
enum : int { step, previousStep, square, previousSquare };

}  // namespace

void applyRule(int rule, const RuleCoefficients& c, double* w, const double* g, double* const* state, int n) {
    assert(isUpdateRule(rule));
    double* const d = state[step];
    double* const p = state[previousStep];
    double* const r = state[square];
    double* const q = state[previousSquare];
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
    }
}
