// Backpropagation, gradient accumulation and the four update rules.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/FFNN.h"
#include "test_networks.h"

namespace {

struct GradientCase {
    std::vector<int> structure;
    std::vector<double> in, teach;
};

// Central difference of lossFunction() in the parameter p.
double numericGradient(FFNN& n, double& p) {
    const double eps = 1e-6;
    const double saved = p;
    p = saved + eps;
    n.calculateFeedForward();
    const double up = n.lossFunction();
    p = saved - eps;
    n.calculateFeedForward();
    const double down = n.lossFunction();
    p = saved;
    return (up - down) / (2 * eps);
}

// Output biases moved off their initial 0 so that every parameter matters.
void prepare(FFNN& n, const GradientCase& c) {
    build(n, c.structure);
    const int last = n.layerNum - 2;
    for (int i = 0; i < n.B[last].rows; i++) n.B[last][i][0] = 0.1 * (i + 1) - 0.15;
    n.setLearningData(c.in.data(), c.teach.data());
}

const std::vector<GradientCase> gradientCases = {
    {{1, 10, 1}, {0.3}, {0.8}},
    {{2, 5, 4, 3}, {0.9, 0.3}, {0.2, -0.5, 1.1}},
};

}  // namespace

// The analytic gradient of one sample against central differences of the
// loss, with the default-seed weights. The sample keeps every hidden unit
// away from the rectifier's kink, has units on both sides of it in every
// hidden layer and, for 2-5-4-3, a negative output (where the hidden
// derivative would differ from the output one).
TEST(FFNNBackprop, MatchesCentralDifferences) {
    for (const GradientCase& c : gradientCases) {
        SCOPED_TRACE(::testing::PrintToString(c.structure));
        FFNN n;
        prepare(n, c);
        n.calculateFeedForward();
        for (int l = 1; l + 1 < n.layerNum; l++) {
            int active = 0;
            for (int i = 0; i < n.U[l].rows; i++) {
                ASSERT_GT(std::fabs(n.U[l](i, 0)), 1e-3) << "hidden unit " << l << "," << i << " at the kink";
                active += n.U[l](i, 0) > 0;
            }
            ASSERT_GT(active, 0) << "layer " << l;
            ASSERT_LT(active, n.U[l].rows) << "layer " << l;
        }
        if (n.layerNum > 3) {
            double lowest = 0.0;
            for (int i = 0; i < n.U[3].rows; i++) lowest = std::fmin(lowest, n.U[3](i, 0));
            ASSERT_LT(lowest, -1e-3) << "no negative output";
        }
        n.calculateBackPropagation();

        // Every weight and bias layer must see a nonzero gradient, or the
        // comparison proves nothing there.
        double largest = 0.0;
        for (int l = 0; l + 1 < n.layerNum; l++) {
            int nonzeroW = 0, nonzeroB = 0;
            for (int i = 0; i < n.W[l].rows; i++) {
                for (int j = 0; j < n.W[l].cols; j++) {
                    const double analytic = n.dLdW[l](i, j);
                    EXPECT_NEAR(analytic, numericGradient(n, n.W[l][i][j]), 1e-7 * (1 + std::fabs(analytic)))
                        << "W[" << l << "](" << i << "," << j << ")";
                    EXPECT_EQ(n.dLdW_sum[l](i, j), analytic);
                    nonzeroW += analytic != 0.0;
                    largest = std::fmax(largest, std::fabs(analytic));
                }
                const double analytic = n.dLdB[l](i, 0);
                EXPECT_NEAR(analytic, numericGradient(n, n.B[l][i][0]), 1e-7 * (1 + std::fabs(analytic)))
                    << "B[" << l << "](" << i << ")";
                EXPECT_EQ(n.dLdB_sum[l](i, 0), analytic);
                nonzeroB += analytic != 0.0;
            }
            EXPECT_GT(nonzeroW, 0) << "layer " << l;
            EXPECT_GT(nonzeroB, 0) << "layer " << l;
        }
        EXPECT_GT(largest, 1e-2);
    }
}

// A hidden unit whose weighted input is exactly 0 passes the gradient on; a
// negative one blocks it. 1-3-1, input 0.5: U[1] = (0, 1, -1.5).
TEST(FFNNBackprop, RectifierKinkPassesTheGradient) {
    FFNN n;
    build(n, {1, 3, 1});
    const double w0[] = {2, 1, 1}, b0[] = {-1, 0.5, -2}, w1[] = {0.5, 0.25, 3};
    for (int i = 0; i < 3; i++) {
        n.W[0][i][0] = w0[i];
        n.B[0][i][0] = b0[i];
        n.W[1][0][i] = w1[i];
    }
    n.B[1][0][0] = 0.0;
    double in = 0.5, teach = 1.0;
    n.learnNetworkOnce(&in, &teach);
    ASSERT_EQ(n.U[1](0, 0), 0.0);
    EXPECT_EQ(n.output[0], 0.25);
    EXPECT_EQ(n.deltaN[0], -0.75);
    const double dB0[] = {-0.375, -0.1875, 0.0}, dW1[] = {0.0, -0.75, 0.0};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(n.dLdB[0](i, 0), dB0[i]) << i;
        EXPECT_EQ(n.dLdW[0](i, 0), dB0[i] * 0.5) << i;
        EXPECT_EQ(n.dLdW[1](0, i), dW1[i]) << i;
    }
    EXPECT_EQ(n.dLdB[1](0, 0), -0.75);
}

// The sums hold the batch mean: each pass adds its gradient / batch_size.
TEST(FFNNBackprop, AccumulatesTheBatchMean) {
    const GradientCase& c = gradientCases[1];
    std::vector<double> otherIn = {-0.2, 0.9}, otherTeach = {0.0, 0.3, -0.4};
    FFNN single, other, batch;
    for (FFNN* n : {&single, &other, &batch}) prepare(*n, c);
    single.learnNetworkOnce();
    other.learnNetworkOnce(otherIn.data(), otherTeach.data());

    batch.batch_size = 2;
    batch.learnNetworkOnce();
    batch.learnNetworkOnce();
    forEachElement(batch.dLdW_sum.get(), 3, [&](int l, int i, int j, const Matrix& m) {
        EXPECT_EQ(m(i, j), single.dLdW[l](i, j));
    });
    batch.update_dLdW();
    batch.update_dLdW();
    batch.update_dLdB();
    forEachElement(batch.dLdW.get(), 3, [&](int l, int i, int j, const Matrix& m) {
        EXPECT_EQ(m(i, j), single.dLdW[l](i, j));
        EXPECT_EQ(batch.dLdW_sum[l](i, j), single.dLdW[l](i, j));
    });
    forEachElement(batch.dLdB.get(), 3, [&](int l, int i, int, const Matrix& m) {
        EXPECT_EQ(m(i, 0), single.dLdB[l](i, 0));
    });

    batch.reset_dLdW();
    batch.reset_dLdB();
    batch.learnNetworkOnce();
    batch.learnNetworkOnce(otherIn.data(), otherTeach.data());
    forEachElement(batch.dLdW_sum.get(), 3, [&](int l, int i, int j, const Matrix& m) {
        EXPECT_EQ(m(i, j), 0.5 * single.dLdW[l](i, j) + 0.5 * other.dLdW[l](i, j));
    });
    forEachElement(batch.dLdB_sum.get(), 3, [&](int l, int i, int, const Matrix& m) {
        EXPECT_EQ(m(i, 0), 0.5 * single.dLdB[l](i, 0) + 0.5 * other.dLdB[l](i, 0));
    });

    batch.reset_dLdW();
    batch.reset_dLdB();
    for (const Matrix* m : {batch.dLdW.get(), batch.dLdW_sum.get(), batch.dLdB.get(), batch.dLdB_sum.get()})
        forEachElement(m, 3, [](int, int i, int j, const Matrix& e) { EXPECT_EQ(e(i, j), 0.0); });
}

// The L1 penalty changes the loss, not the gradients; delta[0] and the
// weights are left alone.
TEST(FFNNBackprop, PenaltyAndInputLayerDoNotEnter) {
    const GradientCase& c = gradientCases[1];
    FFNN plain, penalised;
    prepare(plain, c);
    prepare(penalised, c);
    penalised.lambda = 0.5;
    fill(penalised.delta.get(), 1, 42.0);
    plain.learnNetworkOnce();
    penalised.learnNetworkOnce();
    EXPECT_GT(penalised.lossFunction(), plain.lossFunction() + 0.5);
    forEachElement(plain.dLdW.get(), 3, [&](int l, int i, int j, const Matrix& m) {
        EXPECT_EQ(penalised.dLdW[l](i, j), m(i, j));
    });
    forEachElement(plain.dLdB.get(), 3, [&](int l, int i, int, const Matrix& m) {
        EXPECT_EQ(penalised.dLdB[l](i, 0), m(i, 0));
    });
    for (int i = 0; i < 2; i++) EXPECT_EQ(penalised.delta[0](i, 0), 42.0);
    FFNN fresh;
    build(fresh, c.structure);
    for (int l = 0; l < 3; l++)
        forEachElement(&fresh.W[l], 1, [&](int, int i, int j, const Matrix& m) {
            EXPECT_EQ(penalised.W[l](i, j), m(i, j));
        });
}

// The update rules, step by step on every weight and bias of a 2-3-2
// network: the step, the lagged step, the square accumulators, and the
// cleared gradient buffers. The gradient is written into the sums, since
// updateW/updateB begin by copying them into dLdW/dLdB.
TEST(FFNNUpdate, RulesStepByStep) {
    struct Step {
        int rule;
        double g;              // batch-mean gradient of every element
        double d, p, r, q;     // deltaW, deltaW_prev, rW, rW_prev afterwards
    };
    struct Case {
        const char* name;
        double eta, mu, rho;
        double r0, q0;         // rW and rW_prev before the first step
        std::vector<Step> steps;
    };
    const double belowOne = std::nextafter(1.0, 0.0);
    const std::vector<Case> cases = {
        {"rule 0: -eta g, squares untouched", 0.5, 0.7, 0.5, 0.3, 0.2,
         {{0, 2.0, -1.0, 0.0, 0.3, 0.2}, {0, -4.0, 2.0, -1.0, 0.3, 0.2}}},
        {"rule 1: momentum lags two updates", 2.0, 0.5, 0.5, 0, 0,
         {{1, 1.0, -1.0, 0.0, 0, 0},
          {1, 1.0, -1.0, -1.0, 0, 0},
          {1, 1.0, -1.5, -1.0, 0, 0},
          {1, 1.0, -1.5, -1.5, 0, 0},
          {1, 1.0, -1.75, -1.5, 0, 0},
          {1, 1.0, -1.75, -1.75, 0, 0}}},
        {"rule 1: an epoch without gradient still moves", 2.0, 0.5, 0.5, 0, 0,
         {{1, 1.0, -1.0, 0.0, 0, 0},
          {1, 1.0, -1.0, -1.0, 0, 0},
          {1, 0.0, -0.5, -1.0, 0, 0},
          {1, 0.0, -0.5, -0.5, 0, 0}}},
        {"rule 2: divides by the squares before the update", 0.1, 0.5, 0.5, 0, 0,
         {{2, 0.5, -0.025, 0.0, 0.25, 0},
          {2, 0.5, -0.022360679774997897, -0.025, 0.5, 0},
          {2, 2.0, -0.0941496580927726, -0.022360679774997897, 4.5, 0},
          {2, 2.0, -0.05832079196660212, -0.0941496580927726, 8.5, 0}}},
        {"rule 2: r exactly 1 adds nothing under the root", 1.0, 0.0, 0.5, 1.0, 0,
         {{2, 1.0, -1.0, 0.0, 2.0, 0}}},
        {"rule 2: r just below 1 adds 1", 1.0, 0.0, 0.5, belowOne, 0,
         {{2, 1.0, -0.7071067811865475, 0.0, 2.0, 0}}},
        {"rule 3: decaying average, rW_prev lags", 0.1, 0.5, 0.7, 0, 0,
         {{3, 1.0, -0.04385290096535146, 0.0, 0.30000000000000004, 0},
          {3, 1.0, -0.04385290096535146, -0.04385290096535146, 0.30000000000000004, 0.30000000000000004},
          {3, 4.0, -0.1112798608044298, -0.04385290096535146, 5.010000000000001, 0.30000000000000004}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FFNN n;
        build(n, {2, 3, 2});
        n.eta = c.eta;
        n.mu = c.mu;
        n.rho = c.rho;
        fill(n.rW.get(), 2, c.r0);
        fill(n.rB.get(), 2, c.r0);
        fill(n.rW_prev.get(), 2, c.q0);
        fill(n.rB_prev.get(), 2, c.q0);
        for (size_t s = 0; s < c.steps.size(); s++) {
            const Step& step = c.steps[s];
            SCOPED_TRACE("update " + std::to_string(s + 1));
            n.typeOfLearning = step.rule;
            fill(n.dLdW_sum.get(), 2, step.g);
            fill(n.dLdB_sum.get(), 2, step.g);
            fill(n.dLdW.get(), 2, 1e6);
            fill(n.dLdB.get(), 2, 1e6);
            const Matrix before[] = {n.W[0], n.W[1], n.B[0], n.B[1]};
            n.updateW();
            n.updateB();
            struct Side {
                const char* name;
                const Matrix *value, *before, *d, *p, *r, *q, *g, *sum;
            };
            const Side sides[] = {
                {"weights", n.W.get(), &before[0], n.deltaW.get(), n.deltaW_prev.get(), n.rW.get(), n.rW_prev.get(),
                 n.dLdW.get(), n.dLdW_sum.get()},
                {"biases", n.B.get(), &before[2], n.deltaB.get(), n.deltaB_prev.get(), n.rB.get(), n.rB_prev.get(),
                 n.dLdB.get(), n.dLdB_sum.get()},
            };
            for (const Side& side : sides)
                forEachElement(side.value, 2, [&](int l, int i, int j, const Matrix& m) {
                    SCOPED_TRACE(::testing::Message() << side.name << "[" << l << "](" << i << "," << j << ")");
                    EXPECT_DOUBLE_EQ(side.d[l](i, j), step.d);
                    EXPECT_EQ(m(i, j), side.before[l](i, j) + side.d[l](i, j));
                    EXPECT_DOUBLE_EQ(side.p[l](i, j), step.p);
                    EXPECT_DOUBLE_EQ(side.r[l](i, j), step.r);
                    EXPECT_DOUBLE_EQ(side.q[l](i, j), step.q);
                    EXPECT_EQ(side.g[l](i, j), 0.0);
                    EXPECT_EQ(side.sum[l](i, j), 0.0);
                });
        }
    }
}

// A typeOfLearning that names no rule is refused at every way into the
// update, before anything changes.
TEST(FFNNUpdate, UnknownRulesAreRefused) {
    for (const int rule : {-1, ruleCount, 7}) {
        SCOPED_TRACE(rule);
        FFNN n;
        build(n, {1, 3, 1});
        n.typeOfLearning = rule;
        n.iterations = 2;
        n.batch_size = 3;
        fill(n.dLdW_sum.get(), 2, 0.5);
        fill(n.deltaW.get(), 2, 0.25);
        const Matrix w0 = n.W[0], sum0 = n.dLdW_sum[0];
        const std::mt19937 engine = n.mt;
        EXPECT_THROW(n.updateW(), std::invalid_argument);
        EXPECT_THROW(n.updateB(), std::invalid_argument);
        EXPECT_THROW(n.trainEpochs(), std::invalid_argument);
        EXPECT_THROW(n.learnNetwork(), std::invalid_argument);
        EXPECT_EQ(n.learnCount, 0);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(n.W[0](i, 0), w0(i, 0));
            EXPECT_EQ(n.dLdW_sum[0](i, 0), sum0(i, 0));
        }
        EXPECT_TRUE(n.mt == engine) << "no draws, no reseeding";
    }
}

// Every rule moves every weight and bias on its first update of a fresh
// network with a nonzero gradient, at the network's own coefficients: a rule
// added without its arithmetic (or its case) would leave them as they were.
TEST(FFNNUpdate, EveryRuleMovesTheWeights) {
    for (int rule = 0; rule < ruleCount; rule++) {
        SCOPED_TRACE(updateRuleNames[rule]);
        FFNN n;
        build(n, {1, 3, 1});
        n.typeOfLearning = rule;
        n.batch_size = 1;
        fill(n.dLdW_sum.get(), 2, 0.5);
        fill(n.dLdB_sum.get(), 2, -0.25);
        std::vector<Matrix> before;
        for (int l = 0; l < 2; l++) before.push_back(n.W[l]), before.push_back(n.B[l]);
        n.updateW();
        n.updateB();
        for (int l = 0; l < 2; l++)
            for (const auto& [now, was] : {std::pair<const Matrix*, const Matrix*>{&n.W[l], &before[2 * l]},
                                           std::pair<const Matrix*, const Matrix*>{&n.B[l], &before[2 * l + 1]}})
                for (int i = 0; i < now->rows; i++)
                    for (int j = 0; j < now->cols; j++) EXPECT_NE((*now)(i, j), (*was)(i, j)) << l << " " << i << " " << j;
    }
}

// Adam's first two updates on every weight and bias, worked by hand with
// eta 0.1, beta1 0.9, beta2 0.999, epsilon 1e-8 and the gradients 0.5, then
// -0.25:
//   1: m = 0.1 * 0.5 = 0.05, v = 0.001 * 0.25 = 0.00025; corrected by
//      1 - 0.9 and 1 - 0.999: 0.5 and 0.25; step -0.1 * 0.5 / (0.5 + 1e-8).
//   2: m = 0.9 * 0.05 - 0.1 * 0.25 = 0.02, v = 0.999 * 0.00025 + 0.001 *
//      0.0625 = 0.00031225; corrected by 1 - 0.81 = 0.19 and 1 - 0.998001 =
//      0.001999; step -0.1 * (0.02 / 0.19) / (sqrt(0.00031225 / 0.001999) + 1e-8).
// Without the corrections the first step would be -0.1 * 0.05 / sqrt(0.00025), about -0.316.
TEST(FFNNUpdate, AdamFirstTwoUpdatesByHand) {
    struct Step {
        double g, m, v, d;
    };
    const Step steps[] = {
        {0.5, 0.05, 0.00025, -0.1 * 0.5 / (0.5 + 1e-8)},
        {-0.25, 0.02, 0.00031225, -0.1 * (0.02 / 0.19) / (std::sqrt(0.00031225 / 0.001999) + 1e-8)},
    };
    FFNN n;
    build(n, {2, 3, 2});
    n.typeOfLearning = 4;
    n.eta = 0.1;
    n.beta1 = 0.9;
    n.beta2 = 0.999;
    n.epsilon = 1e-8;
    double previous = 0.0;
    for (int s = 0; s < 2; s++) {
        SCOPED_TRACE("update " + std::to_string(s + 1));
        const Step& step = steps[s];
        fill(n.dLdW_sum.get(), 2, step.g);
        fill(n.dLdB_sum.get(), 2, step.g);
        const Matrix before[] = {n.W[0], n.W[1], n.B[0], n.B[1]};
        n.updateW();
        n.updateB();
        const Matrix* sides[][5] = {{n.W.get(), n.deltaW.get(), n.deltaW_prev.get(), n.mW.get(), n.vW.get()},
                                    {n.B.get(), n.deltaB.get(), n.deltaB_prev.get(), n.mB.get(), n.vB.get()}};
        for (int side = 0; side < 2; side++)
            forEachElement(sides[side][0], 2, [&](int l, int i, int j, const Matrix& w) {
                SCOPED_TRACE(::testing::Message() << (side == 0 ? "W" : "B") << "[" << l << "](" << i << "," << j << ")");
                const double d = sides[side][1][l](i, j);
                EXPECT_NEAR(d, step.d, 1e-13 * std::fabs(step.d));
                EXPECT_EQ(w(i, j), before[2 * side + l](i, j) + d);
                EXPECT_EQ(sides[side][2][l](i, j), previous) << "deltaW_prev: the step before";
                EXPECT_NEAR(sides[side][3][l](i, j), step.m, 1e-15);
                EXPECT_NEAR(sides[side][4][l](i, j), step.v, 1e-18);
            });
        previous = n.deltaW[0](0, 0);
    }
    EXPECT_EQ(n.adamCount.updates, 2) << "one update count for updateW and updateB together";
}

namespace {

struct Coefficient {
    const char* name;
    double FFNN::*member;
};

// Collects the real-valued rows among the learning settings.
template <typename T>
void addIfReal(std::vector<Coefficient>&, const char*, T FFNN::*) {}
void addIfReal(std::vector<Coefficient>& found, const char* name, double FFNN::*member) { found.push_back({name, member}); }

}  // namespace

// A rule's listed coefficients (ruleCoefficientRanges, through ruleReads:
// what --list-settings gives and the study searches) are exactly the
// learning settings its update reads: every real learning
// setting, halved alone, changes a rule's step if and only if the rule
// lists it. Every state buffer holds a history, so each has a say.
TEST(FFNNUpdate, EachRuleReadsExactlyTheCoefficientsItLists) {
    std::vector<Coefficient> coefficients;
#define FFNN_REAL_LEARN_ROW(kind, member, name, value, built, low, high, check, help, header, shown, scope, learn) \
    FFNN_HANDED_##learn(addIfReal(coefficients, name, &FFNN::member);)
    FFNN_SETTINGS_TABLE(FFNN_REAL_LEARN_ROW)
#undef FFNN_REAL_LEARN_ROW
    auto step = [](int rule, const Coefficient* halved) {
        FFNN n;
        build(n, {1, 2, 1});
        n.typeOfLearning = rule;
        n.eta = 0.1;
        n.mu = 0.5;
        n.rho = 0.7;
        n.lambda = 0.01;
        n.beta1 = 0.9;
        n.beta2 = 0.999;
        n.epsilon = 1e-8;
        if (halved != nullptr) n.*(halved->member) /= 2;
        const double history[] = {0.25, 0.3, 0.5, 0.4, 0.1, 0.2};  // in the order of FFNN_RULE_STATE_BUFFERS
        for (int k = 0; k < ruleStateCount; k++) fill((n.*parameterBuffers[1 + k].weights).get(), 2, history[k]);
        fill(n.dLdW_sum.get(), 2, 0.7);
        n.updateW();
        return n.deltaW[0](0, 0);
    };
    for (int rule = 0; rule < ruleCount; rule++) {
        SCOPED_TRACE(updateRuleNames[rule]);
        const double before = step(rule, nullptr);
        for (const Coefficient& c : coefficients) {
            const double after = step(rule, &c);
            EXPECT_EQ(after != before, ruleReads(rule, c.name)) << c.name << ": step " << before << ", halved " << after;
        }
    }
}
