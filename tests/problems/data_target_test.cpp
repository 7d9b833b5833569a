// The data reader, the held-out split, the points' interpolation and the
// draw of a training point; and a network trained on a formula or on data
// through the fast path against the generic path, at every kernel level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ensemble/FFNNs.h"
#include "network/FFNN.h"
#include "problems/DataTarget.h"
#include "problems/Problem.h"
#include "run/Experiment.h"
#include "settings/Settings.h"
#include "../network/kernel_levels.h"
#include "../network/test_networks.h"

namespace {

using problems::DataError;
using problems::DataPoints;
using problems::parseDataPoints;

TEST(DataReader, TakesTheLinesOfTheGrammar) {
    const std::string text =
        "\xef\xbb\xbf# a comment line\n"
        "0 1\n"
        "  0.5\t-2e-3   # after a point\n"
        "\n"
        "1,2\r\n"
        "1.5 , 3\n"
        "2 ,4\n"
        "   \t \n"
        "-3e2\t\t5";
    DataError error;
    const auto points = parseDataPoints(text, parseDecimal, error);
    ASSERT_TRUE(points) << error.message;
    EXPECT_EQ(points->x, (std::vector<double>{0, 0.5, 1, 1.5, 2, -300}));
    EXPECT_EQ(points->y, (std::vector<double>{1, -2e-3, 2, 3, 4, 5}));
}

TEST(DataReader, RefusesWithLineAndColumn) {
    struct Case {
        const char* text;
        int line, column;
        const char* says;
    };
    const Case cases[] = {
        {"0 1\nabc 2\n", 2, 1, "'abc' is not a finite number"},
        {"0 1\n1 inf\n", 2, 3, "'inf' is not a finite number"},
        {"0 1\n1 nan\n", 2, 3, "'nan' is not a finite number"},
        {"0 1\n1 1e999\n", 2, 3, "'1e999' is not a finite number"},
        {"0 1\n0x10 1\n", 2, 1, "'0x10' is not a finite number"},
        {"0 1\n1\n", 2, 2, "one number on the line"},
        {"0 1\n1 2 3\n", 2, 5, "more than two values"},
        {"0 1\n1,,2\n", 2, 3, "two commas"},
        {"0 1\n,1 2\n", 2, 1, "a comma before the first number"},
        {"0 1\n1 2,\n", 2, 4, "more than two values"},
        {"# é\n\xc3\xa9 1\n", 2, 1, "'\xc3\xa9' is not a finite number"},
        {"0 1\n1 \xff\n", 2, 3, "not UTF-8"},
        {"0 1\n1 \xc0\xaf\n", 2, 3, "not UTF-8"},
        {"0 1\n\xce\xbb 1 \x01\n", 2, 5, "control character"},
        {"# nothing\n\n", 0, 0, "0 points, at least 2"},
        {"1 2\n", 0, 0, "1 point, at least 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DataError error;
        EXPECT_FALSE(parseDataPoints(c.text, parseDecimal, error));
        EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.column, c.column);
    }
}

TEST(DataReader, ColumnsCountCharactersNotBytes) {
    DataError error;
    EXPECT_FALSE(parseDataPoints(std::string("0 1\n1 2\0 3\n", 12), parseDecimal, error));
    EXPECT_EQ(error.line, 2);
    EXPECT_EQ(error.column, 4);
    EXPECT_NE(error.message.find("control character"), std::string::npos);
    EXPECT_FALSE(parseDataPoints("1 2 # λλλ\n1 λ\n", parseDecimal, error));
    EXPECT_EQ(error.line, 2);
    EXPECT_EQ(error.column, 3);
    EXPECT_FALSE(parseDataPoints("1 2\n λλ 1\n", parseDecimal, error));
    EXPECT_EQ(error.column, 2);
}

TEST(DataReader, HoldsAMillionPointsAndNoMore) {
    std::string text;
    for (int i = 0; i < 1000000; i++) text += "1 2\n";
    DataError error;
    const auto points = parseDataPoints(text, parseDecimal, error);
    ASSERT_TRUE(points) << error.message;
    EXPECT_EQ(points->x.size(), 1000000u);
    text += "# a comment is no point\n3 4\n";
    EXPECT_FALSE(parseDataPoints(text, parseDecimal, error));
    EXPECT_EQ(error.line, 1000002);
    EXPECT_NE(error.message.find("more than 1000000 points"), std::string::npos);
}

DataPoints numbered(int n) {
    DataPoints p;
    for (int i = 0; i < n; i++) {
        p.x.push_back(i);
        p.y.push_back(10.0 * i);
    }
    return p;
}

TEST(HoldoutSplit, HoldsOutFloorOfTheShareAndKeepsFileOrder) {
    const DataPoints points = numbered(1000);
    for (const double fraction : {0.0, 0.001, 0.25, 0.999}) {
        SCOPED_TRACE(fraction);
        const problems::DataTarget d(points, fraction, 42);
        EXPECT_EQ(d.holdoutX.size(), static_cast<size_t>(std::floor(fraction * 1000)));
        EXPECT_EQ(d.trainX.size() + d.holdoutX.size(), 1000u);
        EXPECT_TRUE(std::is_sorted(d.trainX.begin(), d.trainX.end()));
        EXPECT_TRUE(std::is_sorted(d.holdoutX.begin(), d.holdoutX.end()));
        std::set<double> all(d.trainX.begin(), d.trainX.end());
        all.insert(d.holdoutX.begin(), d.holdoutX.end());
        EXPECT_EQ(all.size(), 1000u);
        for (size_t i = 0; i < d.trainX.size(); i++) EXPECT_EQ(d.trainY[i], 10 * d.trainX[i]);
    }
    // The seed chooses the split, the same seed the same one.
    const problems::DataTarget a(points, 0.25, 1), b(points, 0.25, 1), c(points, 0.25, 2);
    EXPECT_EQ(a.holdoutX, b.holdoutX);
    EXPECT_NE(a.holdoutX, c.holdoutX);
    // The run's seed reaches the split through its own hash.
    EXPECT_NE(problems::holdoutSeed(1), problems::holdoutSeed(2));
    EXPECT_EQ(problems::holdoutCount(3, 0.999999), 2u);
}

TEST(DataTarget, DrawsPointFloorOfUTimesCount) {
    const problems::DataTarget d(numbered(4), 0, 0);
    const double u[] = {0.0, 0.2499999, 0.25, 0.74, 0.75, 0.9999999999999999};
    double x[6], t[6];
    d.samples(u, x, t, 6);
    EXPECT_EQ(std::vector<double>(x, x + 6), (std::vector<double>{0, 0, 1, 2, 3, 3}));
    EXPECT_EQ(std::vector<double>(t, t + 6), (std::vector<double>{0, 0, 10, 20, 30, 30}));
    // A uniform of 1 (none is drawn) would still pick the last point.
    const double one = 1.0;
    d.samples(&one, x, t, 1);
    EXPECT_EQ(x[0], 3);
}

TEST(DataTarget, InterpolatesThePointsSortedByX) {
    DataPoints p;
    p.x = {2, 0, 1, 1, 3};
    p.y = {4, 0, 5, 7, -1};
    const problems::DataTarget d(p, 0, 0);
    EXPECT_EQ(d.interpolate(-1), 0);  // before the first point: its y
    EXPECT_EQ(d.interpolate(0), 0);
    EXPECT_EQ(d.interpolate(0.5), 2.5);  // 0 .. 5 (the first point at x = 1)
    EXPECT_EQ(d.interpolate(1), 7);      // the last point of that x
    EXPECT_EQ(d.interpolate(1.5), 5.5);  // 7 .. 4
    EXPECT_EQ(d.interpolate(2.5), 1.5);
    EXPECT_EQ(d.interpolate(3), -1);
    EXPECT_EQ(d.interpolate(9), -1);
    EXPECT_EQ(d.interpolate(std::nan("")), 0);
    EXPECT_EQ(d.lowestX(), 0);
    EXPECT_EQ(d.highestX(), 3);
}

// --- Both paths on a formula and on data ----------------------------------------

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void buildNetwork(FFNN& net) {
    build(net, {1, 10, 1});
    net.iterations = 3;
    net.batch_size = 37;
    net.eta = 0.05;
    net.typeOfLearning = 4;
}

// The experiment's target taken from a target text, as a run takes it.
void useTarget(const std::string& target, double holdout = 0, double low = -1.5, double high = 2.0) {
    Settings s = builtSettings();
    s.target = target;
    s.holdout = holdout;
    s.x_min = low;
    s.x_max = high;
    s.seed = 3;
    std::string problem;
    applySettings(s, &problem);
    ASSERT_TRUE(targetProblem) << problem;
}

class BothPaths : public testing::TestWithParam<const char*> {};

TEST_P(BothPaths, GiveTheSameBitsAtEveryLevel) {
    const char* const targetsUsed[] = {
        "formula:if(x < 0.3, sin(3 * x) ^ 3, log(x) / (1 + x ^ -2)) - max(x, 0.5) * tanh(x)",
        "formula:sqrt(abs(x)) + floor(4 * x) - ceil(x) ^ 2 + exp(-x * x) + cos(pi * x) * e",
    };
    std::string data = "data:" + std::string(FFNN_TEST_DATA);
    for (const std::string& target : {std::string(targetsUsed[0]), std::string(targetsUsed[1]), data}) {
        SCOPED_TRACE(target);
        useTarget(target, target == data ? 0.2 : 0.0);
        AtLevel at(GetParam());
        if (!at.taken) GTEST_SKIP() << "kernel level " << GetParam() << ": not built or not supported";
        FFNN fast;
        GenericFFNN generic;
        buildNetwork(fast);
        buildNetwork(generic);
        fast.mt.seed(77u);
        generic.mt.seed(77u);
        for (int round = 0; round < 2; round++) {
            fast.trainEpochs();
            generic.trainEpochs();
            const double a = fast.getMeanLossValue(), b = generic.getMeanLossValue();
            EXPECT_TRUE(sameBits(a, b)) << a << " vs " << b;
            EXPECT_TRUE(fast.mt == generic.mt);
            for (int i = 0; i < 10; i++) EXPECT_TRUE(sameBits(fast.W[0][i][0], generic.W[0][i][0])) << i;
            EXPECT_TRUE(sameBits(fast.teacher[0], generic.teacher[0]));
        }
    }
    useTarget("parabola", 0, 0, 1);
}

INSTANTIATE_TEST_SUITE_P(Levels, BothPaths, testing::ValuesIn(kernelLevels));

TEST(FormulaTarget, ChunkAndOneValueEvaluatorsAgreeWithTheBuiltIns) {
    // The built-ins' twins, at many points and in chunks of every length.
    const std::pair<Target, const char*> twins[] = {
        {Target::parabola, "(x - 0.5) * 4 * (x - 0.5)"},
        {Target::abs, "abs(2 * x - 1)"},
        {Target::step, "if(x < 0.5, 0, 1)"},
        {Target::gauss, "exp(-50 * ((x - 0.5) * (x - 0.5)))"},
    };
    std::vector<double> x(1000), t(1000);
    for (size_t s = 0; s < x.size(); s++) x[s] = -2 + s * 0.00437;
    for (const auto& [builtin, formula] : twins) {
        SCOPED_TRACE(formula);
        std::string error;
        const auto p = problems::loadProblem(std::string("formula:") + formula, 0, 1, parseDecimal, error);
        ASSERT_TRUE(p) << error;
        p->formulaValues(x.data(), t.data(), static_cast<int>(x.size()));
        for (size_t s = 0; s < x.size(); s++) {
            EXPECT_TRUE(sameBits(t[s], targetValue(builtin, x[s]))) << x[s];
            EXPECT_TRUE(sameBits(p->value(x[s]), t[s])) << x[s];
        }
    }
}

// --- The held-out loss -----------------------------------------------------------

TEST(HoldoutLoss, IsTheBestWeightsMeanLossOnTheHeldOutPoints) {
    useTarget("data:" + std::string(FFNN_TEST_DATA), 0.3, 0, 1);
    ASSERT_TRUE(targetData);
    ASSERT_FALSE(targetData->holdoutX.empty());
    const int units[] = {1, 10, 1};
    FFNNs ensemble(6, 3, units);
    ensemble.printProgress = false;
    handSettingsTo(ensemble);
    ensemble.iterations = 5;
    for (int stage = 0; stage < 3; stage++) ensemble.learnNetworks();
    FFNN probe;
    probe.init(3, units);
    const double measured = holdoutLoss(ensemble, probe);
    // The same sum through the ensemble's own evaluation of its best weights.
    double sum = 0.0;
    for (size_t i = 0; i < targetData->holdoutX.size(); i++) {
        double in = targetData->holdoutX[i], out = 0;
        ensemble.calculateByBestNeuralNetwork(&in, &out);
        const double d = out - targetData->holdoutY[i];
        sum = sum + 0.5 * (d * d);
    }
    EXPECT_TRUE(sameBits(measured, sum / static_cast<double>(targetData->holdoutX.size())))
        << measured << " vs " << sum / targetData->holdoutX.size();
    useTarget("parabola", 0, 0, 1);
    EXPECT_TRUE(std::isnan(holdoutLoss(ensemble, probe)));
}

}  // namespace
