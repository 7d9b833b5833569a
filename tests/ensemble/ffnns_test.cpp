// Tests of the ensemble: ranking and the result block, the best weights,
// copying the better half over the worse half, parallel training and the
// network dump writer and reader.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ensemble/FFNNs.h"
#include "run/Experiment.h"
#include "../cout_capture.h"

namespace {

const int kSmall[] = {1, 2, 1};
const int kNet[] = {1, 10, 1};
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the OpenMP thread count and restores the previous one afterwards.
class ThreadCount {
public:
    explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;
    ~ThreadCount() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

// Elements of count matrices, matrix by matrix, row by row.
std::vector<double> flat(const Matrix* m, int count) {
    std::vector<double> v;
    for (int l = 0; l < count; l++)
        for (int i = 0; i < m[l].rows; i++)
            for (int j = 0; j < m[l].cols; j++) v.push_back(m[l][i][j]);
    return v;
}

std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// W then B of a network; bestW then bestB of an ensemble.
std::vector<double> weightsOf(const FFNN& n) {
    return flat(n.W.get(), n.layerNum - 1) + flat(n.B.get(), n.layerNum - 1);
}
std::vector<double> bestOf(const FFNNs& e) {
    return flat(e.bestW.get(), e.layerNum - 1) + flat(e.bestB.get(), e.layerNum - 1);
}
// Latest update steps, the steps before them, all step histories.
std::vector<double> stepsOf(const FFNN& n) {
    return flat(n.deltaW.get(), n.layerNum - 1) + flat(n.deltaB.get(), n.layerNum - 1);
}
std::vector<double> previousStepsOf(const FFNN& n) {
    return flat(n.deltaW_prev.get(), n.layerNum - 1) + flat(n.deltaB_prev.get(), n.layerNum - 1);
}
std::vector<double> historyOf(const FFNN& n) {
    const int c = n.layerNum - 1;
    return flat(n.deltaW.get(), c) + flat(n.deltaW_prev.get(), c) + flat(n.rW.get(), c) + flat(n.rW_prev.get(), c) +
           flat(n.deltaB.get(), c) + flat(n.deltaB_prev.get(), c) + flat(n.rB.get(), c) + flat(n.rB_prev.get(), c);
}

// Writes base, base + 0.25, base + 0.5, ... into the elements of count matrices.
void fill(Matrix* m, int count, double base) {
    int k = 0;
    for (int l = 0; l < count; l++)
        for (int i = 0; i < m[l].rows; i++)
            for (int j = 0; j < m[l].cols; j++) m[l][i][j] = base + 0.25 * k++;
}

// Gives every network its own weights, biases and step histories.
void giveDistinctValues(FFNNs& e) {
    const int c = e.layerNum - 1;
    for (int i = 0; i < e.networkNum; i++) {
        FFNN& n = e.networks[i];
        const double base = 100.0 * (i + 1);
        fill(n.W.get(), c, base);
        fill(n.B.get(), c, base + 50);
        Matrix* history[] = {n.deltaW.get(), n.deltaW_prev.get(), n.rW.get(), n.rW_prev.get(),
                             n.deltaB.get(), n.deltaB_prev.get(), n.rB.get(), n.rB_prev.get()};
        for (int h = 0; h < 8; h++) fill(history[h], c, -base - 10 * h);
    }
}

std::vector<int> rankingOf(const FFNNs& e) { return std::vector<int>(e.ranking.get(), e.ranking.get() + e.networkNum); }

// ---------------------------------------------------------------------------
// Ranking and the best weights

struct RankingCase {
    const char* name;
    std::vector<double> losses;
    std::vector<int> ranking;
};

TEST(FFNNsRanking, OrdersByLossTiesInAscendingNumberNaNLast) {
    const RankingCase cases[] = {
        {"ties keep ascending number", {0.2, 0.1, 0.1}, {1, 2, 0}},
        {"+inf after finite, infinities in order", {kInf, 1.0, kInf, 0.5}, {3, 1, 0, 2}},
        {"-inf first, signed zeros tie", {0.0, -kInf, -0.0}, {1, 0, 2}},
        {"NaN after every number", {1.0, kNaN, 0.5, 2.0}, {2, 0, 3, 1}},
        {"NaN at network 0 not first, after +inf", {kNaN, 0.3, kInf, 0.1}, {3, 1, 2, 0}},
        {"several NaNs keep ascending number", {kNaN, 0.5, kNaN, 0.2, kNaN}, {3, 1, 0, 2, 4}},
        {"all NaN", {kNaN, kNaN}, {0, 1}},
        {"one network", {3.0}, {0}},
        {"losses decreasing with the number", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const RankingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.losses.size());
        FFNNs e(n, 3, kSmall);
        for (int i = 0; i < n; i++) e.lossValue[i] = c.losses[i];
        CoutCapture quiet;
        e.calculateNetworkRanking();
        EXPECT_EQ(rankingOf(e), c.ranking);
        EXPECT_FALSE(std::isnan(e.bestLossValue));
    }
}

TEST(FFNNsRanking, ResultBlockAndBestUpdateOnStrictImprovementOnly) {
    FFNNs e(3, 3, kSmall);
    giveDistinctValues(e);
    auto rank = [&e](std::vector<double> losses) {
        for (int i = 0; i < e.networkNum; i++) e.lossValue[i] = losses[static_cast<size_t>(i)];
        CoutCapture out;
        e.calculateNetworkRanking();
        return out.text();
    };
    const std::string head = "\n============result============\n";
    const std::vector<double> zeros(7, 0.0);

    // A best loss equal to the starting 10000 is no improvement.
    EXPECT_EQ(rank({10000.0, 20000.0, 10000.0}), head + "number: 0  10000\nnumber: 2  10000\nnumber: 1  20000\n");
    EXPECT_EQ(e.bestLossValue, 10000.0);
    EXPECT_EQ(bestOf(e), zeros);

    EXPECT_EQ(rank({0.25, 1.23456789, 0.125}),
              head + "number: 2  0.125\nnumber: 0  0.25\nnumber: 1  1.23457\nupdateBestLossValue: 0.125\n");
    EXPECT_EQ(e.bestLossValue, 0.125);
    const std::vector<double> network2 = weightsOf(e.networks[2]);
    EXPECT_EQ(bestOf(e), network2);

    // The copies do not follow the network.
    e.networks[2].W[1][0][1] = -1.0;
    e.networks[2].B[0][1][0] = -1.0;
    EXPECT_EQ(bestOf(e), network2);

    // An equal loss of another network changes nothing.
    EXPECT_EQ(rank({0.5, 0.125, 0.75}), head + "number: 1  0.125\nnumber: 0  0.5\nnumber: 2  0.75\n");
    // Neither NaN nor +inf becomes the best loss.
    EXPECT_EQ(rank({kNaN, kNaN, kNaN}), head + "number: 0  nan\nnumber: 1  nan\nnumber: 2  nan\n");
    EXPECT_EQ(rank({kNaN, kInf, kNaN}), head + "number: 1  inf\nnumber: 0  nan\nnumber: 2  nan\n");
    EXPECT_EQ(e.bestLossValue, 0.125);
    EXPECT_EQ(bestOf(e), network2);

    EXPECT_EQ(rank({0.0625, kNaN, 0.125}),
              head + "number: 0  0.0625\nnumber: 2  0.125\nnumber: 1  nan\nupdateBestLossValue: 0.0625\n");
    EXPECT_EQ(e.bestLossValue, 0.0625);
    EXPECT_EQ(bestOf(e), weightsOf(e.networks[0]));
}

// ---------------------------------------------------------------------------
// Copying the better half over the worse half

struct CopyCase {
    int networkNum;
    std::vector<int> ranking;
    std::vector<int> sourceOf;  // network whose weights each network holds afterwards
};

TEST(FFNNsReplacement, UpdateLowerToHigherMovesOnlyTheWorseHalfsWeights) {
    const CopyCase cases[] = {
        // ranks 0..4 = 3 7 0 9 1 go onto ranks 9..5 = 5 4 6 2 8
        {10, {3, 7, 0, 9, 1, 8, 2, 6, 4, 5}, {0, 1, 9, 3, 7, 3, 0, 7, 1, 9}},
        // rank 0 (4) onto rank 4 (3), rank 1 (2) onto rank 3 (1); rank 2 keeps its own
        {5, {4, 2, 0, 1, 3}, {0, 2, 2, 4, 4}},
        {1, {0}, {0}},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.networkNum);
        const int n = c.networkNum;
        FFNNs e(n, 3, kSmall);
        giveDistinctValues(e);
        for (int i = 0; i < n; i++) {
            e.ranking[i] = c.ranking[static_cast<size_t>(i)];
            e.lossValue[i] = 0.5 * i;
        }
        fill(e.bestW.get(), 2, 7.0);
        fill(e.bestB.get(), 2, 8.0);
        std::vector<std::vector<double>> weights, histories;
        std::vector<std::mt19937> engines;
        for (int i = 0; i < n; i++) {
            weights.push_back(weightsOf(e.networks[i]));
            histories.push_back(historyOf(e.networks[i]));
            engines.push_back(e.networks[i].mt);
        }
        const std::vector<double> best = bestOf(e);

        e.updateLowerToHigher();

        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(weightsOf(e.networks[i]), weights[static_cast<size_t>(c.sourceOf[static_cast<size_t>(i)])]);
            EXPECT_EQ(historyOf(e.networks[i]), histories[static_cast<size_t>(i)]);
            EXPECT_TRUE(e.networks[i].mt == engines[static_cast<size_t>(i)]);
            EXPECT_EQ(e.lossValue[i], 0.5 * i);
        }
        EXPECT_EQ(rankingOf(e), c.ranking);
        EXPECT_EQ(bestOf(e), best);
        EXPECT_EQ(e.bestLossValue, 10000.0);
    }
}

// ---------------------------------------------------------------------------
// Construction, factors and parallel training

TEST(FFNNsTraining, NetworksStartIdenticalAndAdoptFactorScalesWeightsOnly) {
    FFNNs e(4, 3, kNet);
    const std::vector<double> first = weightsOf(e.networks[0]);
    for (int i = 1; i < 4; i++) EXPECT_EQ(weightsOf(e.networks[i]), first);

    e.adoptFactor(2.0, 1.0);
    e.adoptFactor(2.0, 1.0);
    EXPECT_EQ(e.weightFactor, 2.0);
    EXPECT_EQ(e.biasFactor, 1.0);
    // 4x the initial values of an untouched ensemble, biases unchanged.
    FFNNs fresh(1, 3, kNet);
    for (int i = 0; i < 4; i++) {
        const FFNN& n = e.networks[i];
        EXPECT_EQ(n.weightFactor, 2.0);
        EXPECT_EQ(n.biasFactor, 1.0);
        for (int l = 0; l < 2; l++) {
            for (int r = 0; r < n.W[l].rows; r++)
                for (int k = 0; k < n.W[l].cols; k++) EXPECT_EQ(n.W[l][r][k], 4.0 * fresh.networks[0].W[l][r][k]);
            EXPECT_EQ(flat(&n.B[l], 1), flat(&fresh.networks[0].B[l], 1));
        }
    }
}

TEST(FFNNsTraining, EveryNetworkTrainedExactlyOncePerCallWhateverTheThreadCount) {
    for (int threads : {1, 3, 16}) {
        SCOPED_TRACE(threads);
        ThreadCount count(threads);
        FFNNs e(10, 3, kNet);
        e.iterations = 1;
        e.batch_size = 2;
        e.eta = 1e-3;
        e.typeOfLearning = 0;
        e.mu = 0.25;
        e.rho = 0.125;
        e.lambda = 1e-12;
        // With no output weights a network's output is its output bias, so
        // network i's loss grows with i and the ranking must be 0..9 when
        // lossValue[i] is network i's.
        for (int i = 0; i < 10; i++) {
            for (int k = 0; k < 10; k++) e.networks[i].W[1][0][k] = 0.0;
            e.networks[i].B[1][0][0] = 10.0 * i;
        }
        std::vector<std::vector<double>> before;
        for (int i = 0; i < 10; i++) before.push_back(weightsOf(e.networks[i]));

        {
            CoutCapture quiet;
            e.learnNetworks();
        }
        EXPECT_EQ(rankingOf(e), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        std::vector<std::vector<double>> steps;
        for (int i = 0; i < 10; i++) {
            SCOPED_TRACE(i);
            const FFNN& n = e.networks[i];
            EXPECT_EQ(n.iterations, 1);
            EXPECT_EQ(n.batch_size, 2);
            EXPECT_EQ(n.eta, 1e-3);
            EXPECT_EQ(n.typeOfLearning, 0);
            EXPECT_EQ(n.mu, 0.25);
            EXPECT_EQ(n.rho, 0.125);
            EXPECT_EQ(n.lambda, 1e-12);
            EXPECT_NE(weightsOf(n), before[static_cast<size_t>(i)]);
            // One epoch since construction: a step was taken (the output
            // bias always moves) and the step before it is still zero.
            EXPECT_NE(n.deltaB[1][0][0], 0.0);
            EXPECT_EQ(previousStepsOf(n), std::vector<double>(31, 0.0));
            steps.push_back(stepsOf(n));
        }

        {
            CoutCapture quiet;
            e.learnNetworks();
        }
        // Exactly one more epoch: the previous step is the first call's step.
        for (int i = 0; i < 10; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(previousStepsOf(e.networks[i]), steps[static_cast<size_t>(i)]);
        }
    }
}

TEST(FFNNsTraining, NetworksDivergeAfterTheirFirstTraining) {
    // On one thread every reseed happens later than the one before, so no
    // two networks can share a seed.
    ThreadCount count(1);
    FFNNs e(10, 3, kNet);
    e.iterations = 5;
    {
        CoutCapture quiet;
        e.learnNetworks();
    }
    for (int i = 0; i < 10; i++)
        for (int k = i + 1; k < 10; k++) EXPECT_NE(weightsOf(e.networks[i]), weightsOf(e.networks[k])) << i << " " << k;
}

TEST(FFNNsTraining, LearnNetworksPrintsTheBlockThenTheBestNetworkNumber) {
    FFNNs e(4, 3, kNet);
    e.iterations = 0;
    // Network 2 has the output bias nearest the target's range.
    for (int i = 0; i < 4; i++) e.networks[i].B[1][0][0] = i == 2 ? 0.0 : 5.0 + i;
    CoutCapture out;
    e.learnNetworks();
    ASSERT_EQ(e.ranking[0], 2);
    std::ostringstream expected;
    expected << "\n============result============\n";
    for (int j = 0; j < 4; j++) expected << "number: " << e.ranking[j] << "  " << e.lossValue[e.ranking[j]] << "\n";
    expected << "updateBestLossValue: " << e.lossValue[2] << "\n\nbest network number: 2\n";
    EXPECT_EQ(out.text(), expected.str());
    EXPECT_EQ(e.bestLossValue, e.lossValue[2]);
}

// ---------------------------------------------------------------------------
// Outputs of the ensemble

TEST(FFNNsOutputs, BestAndMeanOfTopUseTheRightWeights) {
    FFNNs e(3, 3, kNet);
    giveDistinctValues(e);
    for (int i = 0; i < 3; i++) fill(e.networks[i].W.get(), 2, 0.01 * (i + 1));  // keep the rectifiers active
    e.ranking[0] = 2;
    e.ranking[1] = 0;
    e.ranking[2] = 1;
    fill(e.bestW.get(), 2, -0.5);
    fill(e.bestB.get(), 2, 0.125);
    double in[1] = {0.3};
    double rank0 = 0.0, rank1 = 0.0, out[1] = {42.0};
    e.networks[2].calculateNeuralNetwork(in, &rank0);
    e.networks[0].calculateNeuralNetwork(in, &rank1);
    std::vector<std::vector<double>> before;
    for (int i = 0; i < 3; i++) before.push_back(weightsOf(e.networks[i]));

    e.calculateByMeanOfTopNeuralNetwork(1, in, out);
    EXPECT_EQ(out[0], rank0);
    e.calculateByMeanOfTopNeuralNetwork(2, in, out);
    EXPECT_EQ(out[0], 0.0 + rank0 / 2.0 + rank1 / 2.0);
    for (int n : {0, -1}) {
        out[0] = 42.0;
        e.calculateByMeanOfTopNeuralNetwork(n, in, out);
        EXPECT_EQ(out[0], 0.0);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(weightsOf(e.networks[i]), before[static_cast<size_t>(i)]);

    e.calculateByBestNeuralNetwork(in, out);
    EXPECT_EQ(weightsOf(e.networks[2]), bestOf(e));
    EXPECT_EQ(weightsOf(e.networks[0]), before[0]);
    EXPECT_EQ(weightsOf(e.networks[1]), before[1]);
    double again = 0.0;
    e.networks[2].calculateNeuralNetwork(in, &again);
    EXPECT_EQ(out[0], again);
    EXPECT_NE(out[0], rank0);
}

TEST(FFNNsOutputs, LoadNetworkGivesEveryNetworkTheBestWeights) {
    FFNNs e(3, 3, kNet);
    e.loadNetwork();  // before any best update: all zero
    for (int i = 0; i < 3; i++) EXPECT_EQ(weightsOf(e.networks[i]), std::vector<double>(31, 0.0));
    fill(e.bestW.get(), 2, 1.0);
    fill(e.bestB.get(), 2, -2.0);
    e.loadNetwork();
    for (int i = 0; i < 3; i++) EXPECT_EQ(weightsOf(e.networks[i]), bestOf(e));
}

// ---------------------------------------------------------------------------
// Network dump

class FFNNsDump : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "ffnns_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string path(const char* name) const { return dir_ + "/" + name; }

    // The file's bytes, line ends untranslated.
    std::string slurp(const std::string& file) const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Optional text, then the ensemble's dump, into one file; returns its bytes.
    std::string writeDump(FFNNs& e, const std::string& before = "") const {
        {
            std::ofstream out(path("dump.txt"));
            out << before;
            e.dumpNetwork(out);
        }
        return slurp(path("dump.txt"));
    }
    void readText(FFNNs& e, const std::string& text) const {
        {
            std::ofstream out(path("in.txt"), std::ios::binary);
            out << text;
        }
        std::ifstream in(path("in.txt"));
        e.readDumpNetwork(in);
    }

    std::string dir_;
};

TEST_F(FFNNsDump, WritesTheEighteenLinesOfOneTenOne) {
    FFNNs e(2, 3, kNet);
    const double firstLayer[] = {1.23456789, -0.5, 1e-7, 123456789.0, 10000.0, 0.0, 2.5, 100000.0, 1e6, -0.001};
    for (int j = 0; j < 10; j++) {
        e.bestW[0][j][0] = firstLayer[j];
        e.bestW[1][0][j] = j;
        e.bestB[0][j][0] = 0.25 * (j + 1);
    }
    e.bestB[1][0][0] = -3.5;
    EXPECT_EQ(writeDump(e),
              "#W\n1.23457\n-0.5\n1e-07\n1.23457e+08\n10000\n0\n2.5\n100000\n1e+06\n-0.001\n\n"
              "0 1 2 3 4 5 6 7 8 9\n\n\n"
              "#B\n0.25 0.5 0.75 1 1.25 1.5 1.75 2 2.25 2.5\n-3.5\n");
}

TEST_F(FFNNsDump, OneLayerGivesOnlyTheMarkers) {
    const int one[] = {3};
    FFNNs e(1, 1, one);
    EXPECT_EQ(writeDump(e), "#W\n\n#B\n");
    readText(e, "#W\n1\n\n#B\n2\n");  // nothing to store into, nothing stored
}

TEST_F(FFNNsDump, RoundTripKeepsSixDigitsAndTheHeaderIsSkipped) {
    FFNNs source(2, 3, kNet);
    std::mt19937 gen(20240611u);
    std::vector<double> values;
    for (int k = 0; k < 31; k++) values.push_back((gen() / 4294967296.0 - 0.5) * std::pow(10.0, k % 7 - 3));
    size_t next = 0;
    for (int l = 0; l < 2; l++) {
        for (int r = 0; r < source.bestW[l].rows; r++)
            for (int c = 0; c < source.bestW[l].cols; c++) source.bestW[l][r][c] = values[next++];
    }
    for (int l = 0; l < 2; l++)
        for (int r = 0; r < source.bestB[l].rows; r++) source.bestB[l][r][0] = values[next++];
    values = bestOf(source);
    const std::string dump = writeDump(source);

    FFNNs copy(2, 3, kNet);
    const std::vector<double> network = weightsOf(copy.networks[0]);
    readText(copy, dump);
    const std::vector<double> read = bestOf(copy);
    ASSERT_EQ(read.size(), values.size());
    for (size_t k = 0; k < values.size(); k++) EXPECT_NEAR(read[k], values[k], 5e-6 * std::fabs(values[k])) << k;
    EXPECT_EQ(writeDump(copy), dump);
    EXPECT_EQ(weightsOf(copy.networks[0]), network);
    EXPECT_EQ(copy.bestLossValue, 10000.0);

    // The weight file: the parameter header, then the dump.
    const std::string header = parameterHeader();
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 12);
    const std::string weightFile = writeDump(source, header);
    EXPECT_EQ(weightFile, header + dump);
    FFNNs fromFile(1, 3, kNet);
    readText(fromFile, weightFile);
    EXPECT_EQ(bestOf(fromFile), read);
}

struct ReadCase {
    const char* name;
    const char* text;
    std::vector<double> best;  // bestW[0] (2x1), bestW[1] (1x2), bestB[0] (2), bestB[1] (1)
};

TEST_F(FFNNsDump, ReaderEdgeCases) {
    const double S = 9.0;  // what the reader found before, where nothing is stored
    const std::vector<double> all = {1, 2, 3, 4, 5, 6, 7};
    const ReadCase cases[] = {
        {"the writer's dump", "#W\n1\n2\n\n3 4\n\n\n#B\n5 6\n7\n", all},
        {"no final newline", "#W\n1\n2\n\n3 4\n\n\n#B\n5 6\n7", all},
        {"CRLF line ends", "#W\r\n1\r\n2\r\n\r\n3 4\r\n\r\n\r\n#B\r\n5 6\r\n7\r\n", all},
        {"second #W continues where the first stopped", "#W\n1\n#B\n5 6\n#W\n2\n\n3 4\n", {1, 2, 3, 4, 5, 6, S}},
        {"#W with a blank is a comment, the mode stays", "#W\n1\n#B\n5 6\n#W \n7\n", {1, S, S, S, 5, 6, 7}},
        {"numbers before any marker are ignored", "1\n2 3\n#W\n4\n", {4, S, S, S, S, S, S}},
        {"a comment line does not advance the row", "#W\n1\n## note\n2\n", {1, 2, S, S, S, S, S}},
        {"a line of blanks advances the row", "#W\n \t\n2\n", {S, 2, S, S, S, S, S}},
        {"an empty line in the biases skips a bias layer", "#B\n\n7\n", {S, S, S, S, S, S, 7}},
        {"strtod prefixes", "#W\n0.5abc\nabc\n\n-1e1x +.25\n", {0.5, 0, -10, 0.25, S, S, S}},
        {"surplus columns, rows, layers and biases are dropped",
         "#W\n1 8\n2 8 8\n8\n\n3 4 8\n\n8\n8 8\n#B\n5 6 8\n7 8\n8\n", all},
        {"dump of 1-3-1", "#W\n1\n2\n8\n\n3 4 8\n\n\n#B\n5 6 8\n7\n", all},
        {"dump of 2-2-1", "#W\n1 8\n2 8\n\n3 4\n\n\n#B\n5 6\n7\n", all},
        {"empty input", "", {S, S, S, S, S, S, S}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        FFNNs e(1, 3, kSmall);
        for (int l = 0; l < 2; l++) {
            for (int r = 0; r < e.bestW[l].rows; r++)
                for (int k = 0; k < e.bestW[l].cols; k++) e.bestW[l][r][k] = S;
            for (int r = 0; r < e.bestB[l].rows; r++) e.bestB[l][r][0] = S;
        }
        readText(e, c.text);
        EXPECT_EQ(bestOf(e), c.best);
    }
}

}  // namespace
