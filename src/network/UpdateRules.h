// The update rules, named once: their numbers and names, the per-element
// state buffers they keep beside every weight and bias, and their
// element-wise arithmetic, which FFNN::updateW/updateB and the fast path
// (FFNNFast.cpp) share, so that both give the same bits.
//
// A rule is an entry of UpdateRule, its name in updateRuleNames and its
// case in applyRule. A state buffer is a row of FFNN_RULE_STATE_BUFFERS:
// FFNN gets the two members, init() shapes them, the fast path keeps a
// parameter block of them, and applyRule receives it in that order.
#pragma once

// The rules by the number typeOfLearning (and --rule) gives them.
enum UpdateRule : int {
    plainRule = 0,           // d = -eta g
    momentumRule = 1,        // d = mu p - (1 - mu) eta g
    accumulatedSquareRule = 2,  // as momentum, the rate divided by the root of the summed squares
    decayingSquareRule = 3,  // as momentum, the rate divided by the root of a decaying average of squares
    adamRule = 4,            // Adam: bias-corrected decaying averages of the gradient and of its square
};
constexpr int ruleCount = 5;
// "plain", "momentum", "accumulated-square", "decaying-square", "adam": [ruleCount].
extern const char* const updateRuleNames[ruleCount];

// The learning settings each rule's arithmetic reads, by setting name,
// blank-separated: [ruleCount]. --list-settings lists, for each setting,
// the rules that read it, and the study searches exactly these per rule.
extern const char* const updateRuleCoefficients[ruleCount];
// True when rule reads the learning setting of that name.
bool ruleReads(int rule, const char* setting);

// True for the number of a rule above.
constexpr bool isUpdateRule(int rule) { return rule >= 0 && rule < ruleCount; }

// FFNN_RULE_STATE_BUFFERS(X): X(weights, biases) for every state buffer the
// rules keep per element, shaped like W (weights) and B (biases), zero after
// init, in the order applyRule takes them.
#define FFNN_RULE_STATE_BUFFERS(X) \
    X(deltaW, deltaB)              /* the step added at the latest update */ \
    X(deltaW_prev, deltaB_prev)    /* the step before it */ \
    X(rW, rB)                      /* squared-gradient accumulator (rules 2 and 3) */ \
    X(rW_prev, rB_prev)            /* its value before the latest rule-3 update */ \
    X(mW, mB)                      /* Adam's decaying average of the gradient (rule 4) */ \
    X(vW, vB)                      /* Adam's decaying average of the squared gradient (rule 4) */

#define FFNN_RULE_STATE_COUNT_ONE(weights, biases) +1
constexpr int ruleStateCount = 0 FFNN_RULE_STATE_BUFFERS(FFNN_RULE_STATE_COUNT_ONE);
#undef FFNN_RULE_STATE_COUNT_ONE

// The coefficients a rule reads, as they stand at the update.
struct RuleCoefficients {
    double eta;  // learning rate
    double mu;   // momentum coefficient
    double rho;  // decay of the squared-gradient average
    double beta1 = 0, beta2 = 0;  // Adam's decays of m and v
    double epsilon = 0;           // Adam's addend to the root of v
    // Adam's bias corrections of this update, 1 - beta1^n and 1 - beta2^n
    // for the network's n-th rule-4 update (adamCorrections).
    double correction1 = 1, correction2 = 1;
};

// Adam's count of a network: the updates made so far and beta^count as
// running products, so every build gives the same bits (no pow).
struct AdamCount {
    int updates = 0;           // rule-4 updates so far
    double beta1Power = 1.0;   // beta1^updates
    double beta2Power = 1.0;   // beta2^updates
};
// c with the corrections of update count.updates + 1.
RuleCoefficients adamCorrections(RuleCoefficients c, const AdamCount& count);
// count after one more update with c's decays.
void countAdamUpdate(AdamCount& count, const RuleCoefficients& c);

// One update of n elements by rule: w the weights (or biases), g their
// batch-mean gradients, state[k] the n elements of state buffer k (in the
// order of FFNN_RULE_STATE_BUFFERS). For each element: the step s held
// before, the rule's new step d, w += d, deltaW_prev = s. rule must be one
// of UpdateRule (the callers refuse any other).
void applyRule(int rule, const RuleCoefficients& c, double* w, const double* g, double* const* state, int n);
