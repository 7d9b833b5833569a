#include "ensemble/FFNNs.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/SettingsTable.h"
#include "ensemble/DumpFormat.h"
#include "ensemble/StageProfile.h"

FFNNs::FFNNs(int networkNum_, int layerNum_, const int* structure_)
    : networkNum(networkNum_),
      layerNum(layerNum_),
      iterations(1000),
      bestLossValue(10000.0) {
    structure.reset(new int[static_cast<size_t>(layerNum)]);
    for (int l = 0; l < layerNum; l++) structure[l] = structure_[l];

    networks.reset(new FFNN[static_cast<size_t>(networkNum)]);
    lossValue.reset(new double[static_cast<size_t>(networkNum)]());
    ranking.reset(new int[static_cast<size_t>(networkNum)]);
    for (int i = 0; i < networkNum; i++) ranking[i] = i;

    for (int i = 0; i < networkNum; i++) {
        networks[i].networkNumber = i;
        networks[i].init(layerNum, structure.get());
    }

    const int weightLayers = layerNum > 1 ? layerNum - 1 : 0;
    bestW.reset(new Matrix[static_cast<size_t>(weightLayers)]);
    bestB.reset(new Matrix[static_cast<size_t>(weightLayers)]);
    for (int l = 0; l < weightLayers; l++) {
        bestW[l].resetSize(structure[l + 1], structure[l]);
        bestB[l].resetSize(structure[l + 1], 1);
    }
}

FFNNs::~FFNNs() = default;

void FFNNs::useRuleProgram(const std::shared_ptr<const RuleProgram>& program) {
    for (int i = 0; i < networkNum; i++) networks[i].useRuleProgram(program);
}

void FFNNs::useEtaSchedule(const std::shared_ptr<const language::Program>& schedule) {
    for (int i = 0; i < networkNum; i++) networks[i].useEtaSchedule(schedule);
}

void FFNNs::useTargetFormula(const std::shared_ptr<const language::Program>& formula) {
    for (int i = 0; i < networkNum; i++) networks[i].useTargetFormula(formula);
}

void FFNNs::adoptFactor(double weightFactor_, double biasFactor_) {
    weightFactor = weightFactor_;
    biasFactor = biasFactor_;
    for (int i = 0; i < networkNum; i++) networks[i].adoptFactor(weightFactor, biasFactor);
}

void FFNNs::learnNetworks() {
    // Refused here, before the parallel loop, where it could not be reported.
    if (!isUpdateRule(typeOfLearning) && !(typeOfLearning == programRule && networkNum > 0 &&
                                           networks[0].ruleProgramInUse() != nullptr))
        throw std::invalid_argument("typeOfLearning " + std::to_string(typeOfLearning) + " is no update rule");
    FFNN_STAGE_ENTER(networkNum);
    // No more threads than networks: the others would only wake and wait.
    const int threads = std::max(1, std::min(networkNum, omp_get_max_threads()));
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int i = 0; i < networkNum; i++) {
        FFNN_NETWORK_START(i);
        if (i == 0) threadsUsed = omp_get_num_threads();
        FFNN& net = networks[i];
        copyLearningSettings(net, *this);
        net.stage = stage;
        net.totalUpdates = totalUpdates;
        net.learnNetwork();
        lossValue[i] = net.getMeanLossValue();
        FFNN_NETWORK_END(i);
    }
    FFNN_STAGE_JOINED();
    calculateNetworkRanking();
    if (printProgress) {
        std::cout << std::endl;
        std::cout << "best network number: " << ranking[0] << std::endl;
    }
    FFNN_STAGE_LEAVE();
}

namespace {

// Ranking order: ascending loss; a NaN (a diverged network) after every
// number, infinities included.
bool ranksBefore(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

void FFNNs::calculateNetworkRanking() {
    // Selection of the minimum; ties keep ascending network number.
    std::unique_ptr<bool[]> placed(new bool[static_cast<size_t>(networkNum)]());
    for (int j = 0; j < networkNum; j++) {
        int candidate = -1;
        for (int k = 0; k < networkNum; k++) {
            if (placed[k]) continue;
            if (candidate < 0 || ranksBefore(lossValue[k], lossValue[candidate])) candidate = k;
        }
        ranking[j] = candidate;
        placed[candidate] = true;
    }

    if (printProgress) {
        std::cout << std::endl;
        std::cout << "============result============" << std::endl;
        for (int j = 0; j < networkNum; j++)
            std::cout << "number: " << ranking[j] << "  " << lossValue[ranking[j]] << std::endl;
    }

    const double best = lossValue[ranking[0]];
    if (bestLossValue > best) {
        bestLossValue = best;
        const FFNN& net = networks[ranking[0]];
        for (int l = 0; l < layerNum - 1; l++)
            for (int i = 0; i < structure[l + 1]; i++)
                for (int k = 0; k < structure[l]; k++) bestW[l][i][k] = net.W[l][i][k];
        for (int l = 0; l < layerNum - 1; l++)
            for (int i = 0; i < structure[l + 1]; i++) bestB[l][i][0] = net.B[l][i][0];
        if (printProgress) std::cout << "updateBestLossValue: " << bestLossValue << std::endl;
    }
}

void FFNNs::updateLowerToHigher() {
    for (int j = 0; j < networkNum / 2; j++) {
        const FFNN& source = networks[ranking[j]];
        FFNN& target = networks[ranking[networkNum - 1 - j]];
        target.setW(source.W.get());
        target.setB(source.B.get());
    }
}

void FFNNs::loadNetwork() {
    for (int i = 0; i < networkNum; i++) networks[i].setW(bestW.get());
    for (int i = 0; i < networkNum; i++) networks[i].setB(bestB.get());
}

void FFNNs::calculateByBestNeuralNetwork(double* in, double* out) {
    FFNN& net = networks[ranking[0]];
    net.setW(bestW.get());
    net.setB(bestB.get());
    net.calculateNeuralNetwork(in, out);
}

void FFNNs::calculateByMeanOfTopNeuralNetwork(int n, double* in, double* out) {
    const int m = structure[layerNum - 1];
    std::unique_ptr<double[]> scratch(new double[static_cast<size_t>(m)]());
    for (int k = 0; k < m; k++) out[k] = 0.0;
    for (int i = 0; i < n; i++) {
        networks[ranking[i]].calculateNeuralNetwork(in, scratch.get());
        for (int k = 0; k < m; k++) out[k] += scratch[k] / static_cast<double>(n);
    }
}

// ---------------------------------------------------------------------------
// Network dump

void FFNNs::dumpNetwork(std::ofstream& out) {
    out << dump::weightsMarker << std::endl;
    for (int l = 0; l < layerNum - 1; l++) {
        for (int j = 0; j < structure[l + 1]; j++) {
            for (int k = 0; k < structure[l]; k++) {
                if (k > 0) out << ' ';
                out << bestW[l][j][k];
            }
            out << std::endl;
        }
        out << std::endl;
    }
    out << std::endl;
    out << dump::biasesMarker << std::endl;
    for (int l = 0; l < layerNum - 1; l++) {
        for (int j = 0; j < structure[l + 1]; j++) {
            if (j > 0) out << ' ';
            out << bestB[l][j][0];
        }
        out << std::endl;
    }
}

namespace {

// The reader's counters (layer, row, token) stop at the largest int: that
// far they are past every shape already, and a text of more lines or
// tokens must not wrap them round to negative indices.
void advance(int& counter) {
    if (counter < std::numeric_limits<int>::max()) counter++;
}

// Calls store(k, value) for the k-th token of line, converted by strtod
// (the longest numeric prefix; 0 when there is none).
template <typename Store>
void forEachValue(const std::string& line, Store store) {
    std::string token;
    int k = 0;
    size_t pos = 0;
    while (dump::nextToken(line, pos, token)) {
        store(k, std::strtod(token.c_str(), nullptr));
        advance(k);
    }
}

}  // namespace

void FFNNs::readDumpNetwork(std::istream& in) {
    enum class Mode { none, weights, biases } mode = Mode::none;
    int weightLayer = 0, weightRow = 0, biasLayer = 0;
    const int weightLayers = layerNum - 1;
    std::string line;
    while (std::getline(in, line)) {
        const dump::Line kind = dump::classifyLine(line);
        if (kind == dump::Line::weightsMarker) {
            mode = Mode::weights;
        } else if (kind == dump::Line::biasesMarker) {
            mode = Mode::biases;
        } else if (kind == dump::Line::comment) {
            // such as the parameter header
        } else if (mode == Mode::weights) {
            if (kind == dump::Line::empty) {
                advance(weightLayer);
                weightRow = 0;
                continue;
            }
            // Values outside the shapes of bestW are dropped.
            forEachValue(line, [&](int k, double value) {
                if (weightLayer < weightLayers && weightRow < structure[weightLayer + 1] &&
                    k < structure[weightLayer])
                    bestW[weightLayer][weightRow][k] = value;
            });
            advance(weightRow);
        } else if (mode == Mode::biases) {
            forEachValue(line, [&](int k, double value) {
                if (biasLayer < weightLayers && k < structure[biasLayer + 1]) bestB[biasLayer][k][0] = value;
            });
            advance(biasLayer);
        }
    }
}

double ensembleMemoryBytes(int networkNum, const std::vector<int>& structure, const RuleProgram* program,
                           const language::Program* targetFormula) {
    double best = 0;
    for (size_t l = 0; l + 1 < structure.size(); l++)
        best += matrixAllocationBytes(structure[l + 1], structure[l]) + matrixAllocationBytes(structure[l + 1], 1);
    return networkNum * FFNN::memoryBytes(structure, program, targetFormula) + best + 4096;
}
