// The ensemble: networks of one structure sharing one group of learning
// settings, trained in parallel (one OpenMP loop, a static block of networks
// per thread), ranked by mean loss, with the best weights ever seen kept in
// bestW/bestB and written to or read from the network dump text.
#pragma once

#include <fstream>
#include <memory>
#include <vector>

#include "network/FFNN.h"
#include "network/Matrix.h"

class FFNNs {
public:
    int networkNum;                     // number of networks
    int layerNum;                       // layers of every network
    std::unique_ptr<int[]> structure;   // units per layer, a copy of the constructor's
    // Settings group, copied into every network at each learnNetworks():
    int iterations;                     // epochs per learnNetworks()
    // one member per Learn or Kept row of FFNN_SETTINGS_TABLE
    // (SettingsTable.h), with the ensemble's default there: batch_size, eta,
    // typeOfLearning, mu, rho, lambda, beta1, beta2, epsilon (handed to
    // every network); weightFactor, biasFactor (the last factors given to
    // adoptFactor, which gives them to the networks).
    FFNN_ENSEMBLE_SETTINGS
    std::unique_ptr<double[]> lossValue;  // [networkNum] mean loss of network i at the last learnNetworks()
    std::unique_ptr<int[]> ranking;       // [networkNum] network numbers, best first
    double bestLossValue;                 // lowest best-ranked loss so far, 10000 at start
    std::unique_ptr<Matrix[]> bestW;      // [layerNum-1] best weights, shapes of W
    std::unique_ptr<Matrix[]> bestB;      // [layerNum-1] best biases, shapes of B
    std::unique_ptr<FFNN[]> networks;     // [networkNum] the networks
    bool printProgress = true;            // false: learnNetworks() prints no ranking and best network lines
    int threadsUsed = 0;                  // threads that ran the last learnNetworks() loop
    // Handed to every network at each learnNetworks(): the stage being
    // trained and the run's updates per network (a rule program's and a
    // schedule's stage and T).
    int stage = 0;
    double totalUpdates = 0;

    // Builds networkNum identical, initialised networks of layerNum layers.
    FFNNs(int networkNum, int layerNum, const int* structure);
    FFNNs(const FFNNs&) = delete;
    FFNNs& operator=(const FFNNs&) = delete;
    ~FFNNs();

    // Every network runs program in place of the built-in rule (with
    // typeOfLearning programRule), its states zero; null: the built-in rules.
    void useRuleProgram(const std::shared_ptr<const RuleProgram>& program);
    // Every network multiplies eta by schedule at every update (FFNN::useEtaSchedule).
    void useEtaSchedule(const std::shared_ptr<const language::Program>& schedule);
    // Every network evaluates the target's formula with registers of its own (FFNN::useTargetFormula).
    void useTargetFormula(const std::shared_ptr<const language::Program>& formula);
    // Records the factors and scales every network's weights and biases.
    void adoptFactor(double weightFactor, double biasFactor);
    // Trains every network for iterations epochs in parallel (on at most
    // networkNum threads), measures the mean losses, ranks and prints the
    // best network number.
    void learnNetworks();

    // Orders the networks by lossValue into ranking, prints the result block
    // and keeps the best network's weights when its loss is a new low.
    void calculateNetworkRanking();
    // Copies rank j's weights and biases over rank networkNum-1-j, j < networkNum/2.
    void updateLowerToHigher();
    // Every network takes bestW and bestB.
    void loadNetwork();
    // Output of the kept best weights for in, computed by the best-ranked
    // network, which keeps those weights afterwards.
    void calculateByBestNeuralNetwork(double* in, double* out);
    // Mean output of ranks 0..n-1 with their current weights.
    void calculateByMeanOfTopNeuralNetwork(int n, double* in, double* out);

    // Writes bestW and bestB in the dump format; each line is flushed.
    void dumpNetwork(std::ofstream& out);
    // Reads a dump (comment lines with '#' are skipped) into bestW and bestB.
    void readDumpNetwork(std::istream& in);
};

// The bytes that FFNNs(networkNum, structure.size(), structure.data())
// allocates, each allocation's bookkeeping included, with what
// useRuleProgram(program) adds when a program is given and
// useTargetFormula(targetFormula) when a formula is; a double, so that any
// structure gives a figure.
double ensembleMemoryBytes(int networkNum, const std::vector<int>& structure, const RuleProgram* program = nullptr,
                           const language::Program* targetFormula = nullptr);
