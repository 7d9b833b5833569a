// The training loop, its hooks, and the experiment's sampling of f.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "network/FFNN.h"
#include "run/Experiment.h"
#include "test_networks.h"

namespace {

// Logs the training loop's calls in order. Every update adds a step of 1
// (keepLastStep) to parameters that start at 0, so each weight and bias
// holds the number of updateW and updateB calls made so far.
class Recorder : public FFNN {
public:
    std::vector<std::string> events;

    Recorder() {
        build(*this, {1, 1, 1});
        for (Matrix* m : {W.get(), B.get()}) fill(m, 2, 0.0);
        keepLastStep(*this, 1.0);
    }

    void defineInput() override {
        input[0] = 0.25;
        teacher[0] = 1.0;
        events.push_back("input");
    }
    double activationFunction_output(double x) override {  // once per forward pass: one output unit
        events.push_back("forward");
        return x;
    }
    void setDeltaN() override {  // once per backward pass
        FFNN::setDeltaN();
        events.push_back("backward");
    }
    void after_batch(int epoch, int sample) override {
        events.push_back("batch " + std::to_string(epoch) + " " + std::to_string(sample));
    }
    void after_epoch(int epoch) override {
        const bool cleared = dLdW_sum[0](0, 0) == 0.0 && dLdB_sum[1](0, 0) == 0.0;
        events.push_back("epoch " + std::to_string(epoch) + " updates " + updates() + (cleared ? "" : " not cleared"));
    }
    void after_learning() override { events.push_back("learning, updates " + updates()); }

    std::string updates() const {
        return std::to_string(W[0](0, 0)) + "," + std::to_string(W[1](0, 0)) + "/" + std::to_string(B[0](0, 0)) +
               "," + std::to_string(B[1](0, 0));
    }
};

std::string updates(int k) {
    const std::string v = std::to_string(static_cast<double>(k));
    return v + "," + v + "/" + v + "," + v;
}

}  // namespace

TEST(FFNNTraining, LearnNetworkCallSequence) {
    struct Case {
        int iterations, batch_size;
    };
    for (const Case c : {Case{2, 3}, Case{1, 1}, Case{0, 4}, Case{3, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.iterations << " epochs of " << c.batch_size);
        Recorder r;
        r.iterations = c.iterations;
        r.batch_size = c.batch_size;
        r.learnNetwork();
        std::vector<std::string> expected;
        for (int i = 1; i <= c.iterations; i++) {
            for (int j = 1; j <= c.batch_size; j++)
                for (const std::string& e :
                     {std::string("input"), std::string("forward"), std::string("backward"),
                      "batch " + std::to_string(i) + " " + std::to_string(j)})
                    expected.push_back(e);
            expected.push_back("epoch " + std::to_string(i) + " updates " + updates(i));
        }
        expected.push_back("learning, updates " + updates(c.iterations));
        EXPECT_EQ(r.events, expected);
    }
}

TEST(Experiment, TargetFunction) {
    EXPECT_EQ(f(0.0), 1.0);
    EXPECT_EQ(f(0.25), 0.25);
    EXPECT_EQ(f(0.5), 0.0);
    EXPECT_EQ(f(0.75), 0.25);
    EXPECT_EQ(f(1.0), 1.0);
}

// The network's uniform draw is (x1 + x2 * 2^32) / 2^64 of two engine words.
TEST(FFNNRandom, DistributionUsesTwoEngineWordsPerDraw) {
    FFNN n;
    n.mt.seed(12345u);
    std::mt19937 raw(12345u);
    for (int k = 0; k < 100000; k++) {
        const double u = n.dist(n.mt);
        ASSERT_EQ(u, canonicalDraw(raw)) << "draw " << k;
        ASSERT_LT(u, 1.0);
    }
}

TEST(Experiment, DefineInputSamplesTheTarget) {
    ASSERT_EQ(x_min, 0.0);
    ASSERT_EQ(x_max, 1.0);
    FFNN n;
    build(n, {1, 10, 1});
    n.mt.seed(2024u);
    std::mt19937 raw(2024u);
    for (int k = 0; k < 10000; k++) {
        n.defineInput();
        ASSERT_EQ(n.input[0], canonicalDraw(raw)) << "sample " << k;
        ASSERT_GE(n.input[0], 0.0);
        ASSERT_LT(n.input[0], 1.0);
        ASSERT_EQ(n.teacher[0], f(n.input[0]));
    }
}

// The mean loss over meanN fresh samples, L1 term included, continuing the
// engine; weights and accumulators are left alone.
TEST(Experiment, MeanLossOverFreshSamples) {
    FFNN n, twin;
    build(n, {1, 10, 1});
    build(twin, {1, 10, 1});
    n.lambda = twin.lambda = 0.01;
    n.mt.seed(77u);
    std::mt19937 raw(77u);
    fill(n.dLdW_sum.get(), 2, 0.125);

    double sum = 0.0, x = 0.0;
    for (int k = 0; k < meanN; k++) {
        x = canonicalDraw(raw);
        double y;
        twin.calculateNeuralNetwork(&x, &y);
        twin.teacher[0] = f(x);
        sum = sum + twin.lossFunction();
    }
    EXPECT_EQ(meanN, 1000);
    EXPECT_DOUBLE_EQ(n.getMeanLossValue(), sum / meanN);
    EXPECT_EQ(n.input[0], x);
    EXPECT_EQ(n.mt(), raw());
    for (int l = 0; l < 2; l++)
        forEachElement(&n.W[l], 1, [&](int, int i, int j, const Matrix& m) {
            EXPECT_EQ(m(i, j), twin.W[l](i, j));
            EXPECT_EQ(n.dLdW_sum[l](i, j), 0.125);
        });
}
