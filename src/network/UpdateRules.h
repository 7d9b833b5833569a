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
// The typeOfLearning of a rule program (--rule file:PATH): one past the
// built-in rules, the rule number its files' names and header carry.
constexpr int programRule = ruleCount;
// "plain", "momentum", "accumulated-square", "decaying-square", "adam": [ruleCount].
extern const char* const updateRuleNames[ruleCount];

// A learning coefficient a rule's arithmetic reads (a learning setting of
// that name, and a member of RuleCoefficients), with the range a study
// searches it in by default for that rule: [low, high] on a linear scale,
// where low may be 0 when the setting takes 0, or on a logarithmic one
// (log, low > 0). The setting's built default lies in the range.
struct RuleCoefficientRange {
    const char* name;
    double low;
    double high;
    bool log;
};
// A rule's coefficients, in the order of the settings table: count entries.
struct RuleCoefficientList {
    const RuleCoefficientRange* entries;
    int count;
};
// Every rule's coefficients and ranges: [ruleCount]. --list-settings gives
// them with each choice of the rule setting, and for each setting the rules
// that read it; the study searches exactly these per rule, in these ranges.
extern const RuleCoefficientList ruleCoefficientRanges[ruleCount];
// True when rule reads the learning setting of that name.
bool ruleReads(int rule, const char* setting);
// The range of a learning setting as the first rule reading it has it
// (a rule program that reads the setting is searched in it); null for a
// setting no rule reads.
const RuleCoefficientRange* coefficientRange(const char* setting);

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

// FFNN_RULE_COEFFICIENTS(X): X(member) for every learning coefficient a
// rule may read, each a learning setting and a member of FFNN and FFNNs of
// that name: eta (learning rate), mu (momentum coefficient), rho (decay of
// the squared-gradient average), beta1, beta2 (Adam's decays of m and v),
// epsilon (Adam's addend to the root of v).
#define FFNN_RULE_COEFFICIENTS(X) X(eta) X(mu) X(rho) X(beta1) X(beta2) X(epsilon)

// The coefficients a rule reads, as they stand at the update.
struct RuleCoefficients {
#define FFNN_RULE_COEFFICIENT_MEMBER(member) double member = 0;
    FFNN_RULE_COEFFICIENTS(FFNN_RULE_COEFFICIENT_MEMBER)
#undef FFNN_RULE_COEFFICIENT_MEMBER
    // Adam's bias corrections of this update, 1 - beta1^n and 1 - beta2^n
    // for the network's n-th rule-4 update (adamCorrections).
    double correction1 = 1, correction2 = 1;
};

// The coefficients as a holder of the learning settings (a network, the
// ensemble, the benchmarks' floor) has them, before any correction: the one
// copy from the settings into the rules' arithmetic.
template <typename Holder>
RuleCoefficients coefficientsOf(const Holder& holder) {
    RuleCoefficients c;
#define FFNN_RULE_COEFFICIENT_COPY(member) c.member = holder.member;
    FFNN_RULE_COEFFICIENTS(FFNN_RULE_COEFFICIENT_COPY)
#undef FFNN_RULE_COEFFICIENT_COPY
    return c;
}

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
// of UpdateRule (the callers refuse any other); every rule has its case
// (the switch names each and has no default, so the compiler warns of one
// without).
void applyRule(UpdateRule rule, const RuleCoefficients& c, double* w, const double* g, double* const* state, int n);
