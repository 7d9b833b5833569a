// One fully connected feed-forward network: its buffers, forward pass, loss,
// backpropagation, the four update rules and its training loop.
//
// Layers run from 0 (input) to layerNum - 1 (output). W[l] is
// structure[l+1] x structure[l] and B[l] is structure[l+1] x 1; they lead
// from layer l into layer l + 1. Every buffer is allocated once by init();
// nothing on the training path allocates.
//
// The problem hooks (f, defineInput, defineInputs, getMeanLossValue,
// calculateTeacherSignal, calculateTeacherSignal_inverse, trainingSeed) are
// what a problem must provide: declared here, defined by the run
// (run/ProblemHooks.cpp), so the network calls them without including
// anything above its own floor. The activations, the loss and the training callbacks are virtual
// so that a derived class can replace them.
//
// FFNN.cpp holds the network itself; FFNNFast.cpp holds a chunked SIMD form
// of its training loop and loss sum that a plain FFNN takes, bit for bit the
// same (its members are the private block at the end of the class).
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "base/SettingsTable.h"
#include "kernels/Kernels.h"
#include "network/BlockDraws.h"
#include "network/Matrix.h"
#include "network/RuleProgram.h"
#include "network/UpdateRules.h"

// The gradient of one update as a transform of the whole of it sees it:
// the batch-mean gradient sums (dLdW_sum, dLdB_sum) after the epoch's last
// sample, before the rule reads them, in the order of the fast path's
// parameter blocks: W[0] row by row, B[0], W[1], B[1], ... forEach(fn)
// calls fn(g, n) for each run of n contiguous elements in that order: a row
// of a matrix on the reference path, all of them at once on the fast path.
// A transform that visits the elements in that order (a norm summed from
// 0.0 along it) gives the same bits on both paths.
struct GradientView {
    double* block = nullptr;        // the fast path's: count elements at block; nullptr on the reference path
    int count = 0;
    int layers = 0;                 // the reference path's: layerNum, structure, the sums
    const int* structure = nullptr;
    Matrix* weights = nullptr;      // [layers-1] dLdW_sum
    Matrix* biases = nullptr;       // [layers-1] dLdB_sum

    template <typename Fn>
    void forEach(Fn&& fn) const {
        if (block != nullptr) {
            fn(block, count);
            return;
        }
        for (int l = 0; l + 1 < layers; l++) {
            for (int j = 0; j < structure[l + 1]; j++) fn(weights[l][j], structure[l]);
            for (int j = 0; j < structure[l + 1]; j++) fn(biases[l][j], 1);
        }
    }
};
// A transform of the whole gradient, given the coefficients of the update it precedes.
using GradientTransform = void (*)(const RuleCoefficients& c, const GradientView& gradient);

class alignas(64) FFNN {
public:
    bool initialized;                  // true once init() has run
    int layerNum;                      // layers, input and output included
    std::unique_ptr<int[]> structure;  // units per layer; set by the owner before init()
    std::unique_ptr<double[]> input;   // structure[0] values
    std::unique_ptr<double[]> output;  // structure[last] values
    std::unique_ptr<double[]> teacher; // structure[last] target values
    std::unique_ptr<double[]> deltaN;  // structure[last]: output - teacher
    int iterations;                    // epochs per learnNetwork()
    std::unique_ptr<Matrix[]> W;       // [layerNum-1] structure[l+1] x structure[l]
    std::unique_ptr<Matrix[]> Z;       // [layerNum] layer outputs, structure[l] x 1
    std::unique_ptr<Matrix[]> B;       // [layerNum-1] biases, structure[l+1] x 1
    std::unique_ptr<Matrix[]> U;       // [layerNum] weighted inputs, structure[l] x 1
    std::unique_ptr<Matrix[]> delta;   // [layerNum] dLoss/dZ[l], structure[l] x 1
    // The learning settings, one member per Learn or Kept row of
    // FFNN_SETTINGS_TABLE (SettingsTable.h), with the network's own default
    // there: batch_size (samples per epoch), eta (learning rate),
    // typeOfLearning (the UpdateRule), mu (momentum coefficient), rho (decay
    // of the squared-gradient average), lambda (L1 weight penalty in the
    // loss), beta1, beta2 (decays of Adam's mW, mB and vW, vB), epsilon
    // (added to the root of v in Adam's divisor), handed over by the
    // ensemble; weightFactor, biasFactor (the last factors given to
    // adoptFactor).
    FFNN_NETWORK_SETTINGS
    // Companions of W (shape of W[l]) and of B (shape of B[l]), [layerNum-1] each.
    std::unique_ptr<Matrix[]> dLdW, dLdB;                // gradient, batch mean after update_*
    std::unique_ptr<Matrix[]> dLdW_sum, dLdB_sum;        // batch accumulators
    // The rules' state, one pair per row of FFNN_RULE_STATE_BUFFERS (UpdateRules.h):
    // deltaW, deltaB (latest step), deltaW_prev, deltaB_prev (the step before it),
    // rW, rB (squared-gradient accumulators), rW_prev, rB_prev (their values
    // before the last rule-3 update), mW, mB and vW, vB (Adam's averages of
    // the gradient and of its square).
#define FFNN_RULE_STATE_MEMBERS(weights, biases) std::unique_ptr<Matrix[]> weights, biases;
    FFNN_RULE_STATE_BUFFERS(FFNN_RULE_STATE_MEMBERS)
#undef FFNN_RULE_STATE_MEMBERS
    AdamCount adamCount;                                 // rule-4 updates so far, with beta1^n and beta2^n (countUpdate)
    // Applied to the whole gradient before every update of the training
    // loop (transformGradient); nullptr, as built: none, the gradient as it is.
    GradientTransform gradientTransform = nullptr;
    std::mt19937 mt;                                     // own random source, default seed 5489
    std::uniform_real_distribution<double> dist;         // uniform over [0, 1)

    FFNN();
    FFNN(const FFNN&) = delete;
    FFNN& operator=(const FFNN&) = delete;

    // Virtual operations, in slot order.
    virtual ~FFNN();
    virtual void defineInput();        // draws one sample into input[0], teacher[0]
    virtual void setDeltaN();          // deltaN = output - teacher
    virtual double lossFunction();     // loss of output against teacher, L1 term included
    virtual double getMeanLossValue(); // mean loss over meanN fresh samples
    virtual double activationFunction(double x);                   // hidden: rectifier
    virtual double activationFunction_derivative(double x);        // hidden: 1 if x >= 0
    virtual double activationFunction_output(double x);            // output: identity
    virtual double activationFunction_output_derivative(double x); // output: 1
    virtual void after_batch(int epoch, int sample);  // after every sample; empty
    virtual void after_epoch(int epoch);              // after every epoch's update; empty
    virtual void after_learning();                    // once per learnNetwork; empty

    // Allocates every buffer from layerNum and structure and draws the
    // initial weights and biases from mt. Called once.
    void init();
    // Sets layerNum and a copy of structure's layers values, then init():
    // how the ensemble, the tests, the benchmarks and the tools set one up.
    void init(int layers, const int* units);
    // Copy weights (biases) element-wise from layerNum-1 matrices shaped at
    // least like W (B). Companion buffers are untouched.
    void setW(const Matrix* w);
    void setB(const Matrix* b);
    // Stores the factors and scales every current weight and bias by them.
    void adoptFactor(double weightFactor, double biasFactor);

    // z = activation(u) element-wise over u's shape; the output activation when isOutput.
    void activationFunction(const Matrix& u, Matrix& z, bool isOutput);
    void setInput(const double* x);           // input = x
    void getOutput(double* y);                // y = Z[last]
    void calculateFeedForward();              // input -> U, Z, output
    void calculateNeuralNetwork(const double* x, double* y);  // input = x, forward, y = output
    void setLearningData(const double* x, const double* t);   // input = x, teacher = t

    // Backward pass for the current sample; adds gradient / batch_size to the sums.
    void calculateBackPropagation();
    void reset_dLdW();               // dLdW = dLdW_sum = 0
    void add_dLdW(double factor);    // dLdW_sum += factor * dLdW
    void update_dLdW();              // dLdW = dLdW_sum
    void reset_dLdB();
    void add_dLdB(double factor);
    void update_dLdB();

    // One update of every weight (bias) by the rule of typeOfLearning
    // (applyRule), then the accumulators are cleared. A typeOfLearning that
    // is no UpdateRule throws std::invalid_argument and changes nothing.
    // Under rule 4 both are update adamCount.updates + 1; updateB, the
    // epoch's last, counts it (countUpdate).
    //
    // The update of an epoch, on both training paths in this order:
    //   1. transformGradient: the one home of a transform of the whole
    //      gradient (clipping by its norm would go there), on the sums of
    //      weights and biases together, before either is updated;
    //   2. the rule on every weight, then every bias: updateW, updateB on
    //      the reference path; one applyRule over the parameter blocks on
    //      the fast path (the same bits, element by element);
    //   3. countUpdate: Adam's count, once per whole update, the one place
    //      adamCount changes (in updateB, and after the fast path's rule).
    void updateW();
    void updateB();

    // Reseeds mt, then trainEpochs(), then after_learning().
    void learnNetwork();
    // Trains iterations epochs of batch_size samples from mt as it stands:
    // defineInput, forward, backward, after_batch per sample; updateW,
    // updateB, after_epoch per epoch. A plain FFNN (no override possible)
    // takes a chunked fast path with bit-identical results; a derived class
    // always takes the generic path, which calls every virtual hook.
    void trainEpochs();
    // Batch form of defineInput (defined with it by the run): x[s] and
    // t[s] for s < n are exactly the input[0] and teacher[0] values of n
    // successive defineInput calls, drawn from mt through dist in the same
    // order. It writes only x and t; defineInput is this for one sample.
    void defineInputs(double* x, double* t, int n);
    // u[s] for s < n: the next n values of dist(mt), in order. Inside the
    // fast path they come from blocks continuing mt's sequence, and mt is
    // brought past them when the fast path returns.
    void drawUniforms(double* u, int n);
    // The sum, in sample order from 0.0, of lossFunction() over count fresh
    // samples, each drawn by defineInput and passed forward. A plain FFNN
    // takes the fast path, bit-identical; a derived class calls the hooks.
    double sumOfLosses(int count);
    // Forward and backward pass for the current input and teacher; no update.
    void learnNetworkOnce();
    void learnNetworkOnce(double* in, double* teach);

    // Problem hooks with empty bodies; nothing calls them.
    void calculateTeacherSignal(double* in, double* teach);
    void calculateTeacherSignal_inverse(double* in, double* teach);
    // Seed of the next learnNetwork() run, defined by the run: the
    // calendar time + processor clock + thread number by default; in a build
    // with FFNN_SEED a hash of that seed, networkNumber and learnCount, the
    // same on every thread.
    std::uint32_t trainingSeed();

    // The bytes that a network of these units per layer allocates, each
    // allocation's bookkeeping included (FFNNFast.cpp, beside the buffers);
    // with a rule program, its state blocks and bias mask too, and with a
    // target formula its workspace (useTargetFormula).
    static double memoryBytes(const std::vector<int>& units, const RuleProgram* program = nullptr,
                              const language::Program* targetFormula = nullptr);

private:
    // The derivative applied at layer m: the output one for the last layer.
    double layerDerivative(int m, double u) {
        return m == layerNum - 1 ? activationFunction_output_derivative(u)
                                 : activationFunction_derivative(u);
    }
    // Throws std::invalid_argument unless typeOfLearning is an UpdateRule,
    // or programRule with a program in use.
    void checkRule() const;
    // The coefficients of the update in progress (Adam's corrections included).
    RuleCoefficients ruleCoefficients() const;
    // After a whole update (weights and biases): one more in adamCount under rule 4.
    void countUpdate();
    // Step 1 of an epoch's update: gradientTransform, when set, on gradient.
    void transformGradient(const GradientView& gradient);

    void trainEpochsGeneric();             // the reference loop through the virtual hooks

    // --- Fast path (FFNNFast.cpp, which walks a chunk through these) ---------
    // A chunk of samples is drawn, then passed forward and backward
    // together, the sample index innermost, each sample in the reference
    // order; only the gradient sums run across samples, in sample order.
    // The vector passes are the kernels of the level chosen at start-up
    // (Kernels.h), taken by init().
    const Kernels* kernelSet = nullptr;  // the kernels this network's buffers are laid out for
    int chunkSize = 0;                     // samples per chunk, the kernels' own

    void allocateChunkBuffers();           // chunkStore cut into the rows below; called by init()
    bool takesFastPath() const;            // a plain FFNN with at least one weight layer
    bool isOneHidden() const;              // 1-H-1: one input, one hidden layer, one output
    void fillConstantInputs();             // chunk rows of input[i], teacher[i] for i > 0
    void copyParameters(int count, bool toMatrices);  // the first count parameter blocks from or to the matrices
    ChunkBuffers chunkBuffers() const;     // the buffers below as the kernels take them
    void trainEpochsFast();                // the chunked loop
    void keepChunkSample(int s, bool withDelta);  // sample s's values into input .. output
    void lossChunk(int n);                 // chunkLoss[s] = lossFunction() of sample s
    double sumOfLossesFast(int count);     // sumOfLosses(count) in chunks

    std::unique_ptr<double[]> chunkStore;  // every fast-path buffer, allocated by init()
    std::unique_ptr<double*[]> chunkRows;  // the per-layer pointers below, into chunkStore
    double** chunkU = nullptr;   // [layerNum] structure[l] x chunkSize, unit-major
    double** chunkZ = nullptr;   // [layerNum] likewise; chunkZ[0] holds the inputs
    double** chunkG = nullptr;   // [layerNum] layer derivative (1.0 or 0.0); all 1.0 for the output layer
    double** chunkD = nullptr;   // [layerNum] delta, unit-major
    double** sumW = nullptr;     // [layerNum-1] dLdW_sum[l] row-major, in the sums block below
    double** sumB = nullptr;     // [layerNum-1] dLdB_sum[l], in the sums block below
    double* chunkT = nullptr;    // structure[last] x chunkSize teacher values
    double* chunkLoss = nullptr; // chunkSize per-sample losses
    double** chunkZT = nullptr;  // [layerNum-1] chunkZ[l] sample-major, each row then 1.0, padded to whole vectors
    // W and B with their companions as the fast path holds them through a
    // run, each block W[0] row-major, B[0], W[1], ...: the first
    // parameterBlocks entries of parameterBuffers (the weights, the rules'
    // state, then the sums: dLdW_sum, which sumW and sumB point into), each
    // with its B part.
    static constexpr int parameterBlocks = 1 + ruleStateCount + 1;
    double* parameters[parameterBlocks] = {};
    int parameterCount = 0;      // elements of each block
    double** fastW = nullptr;    // [layerNum-1] W[l] in parameters[0]
    double** fastB = nullptr;    // [layerNum-1] B[l] in parameters[0]
    BlockDraws blockDraws;       // mt's draws while drawingInBlocks
    bool drawingInBlocks = false;  // set by the fast path between beginBlockDraws and endBlockDraws
    void beginBlockDraws();      // drawUniforms continues mt's sequence in blocks
    void endBlockDraws();        // mt past every draw taken; drawUniforms uses dist(mt) again

public:
    // Identity for trainingSeed(): which network this is and how often it learned.
    int networkNumber = 0;  // index in the owning ensemble, set by FFNNs
    int learnCount = 0;     // learnNetwork() calls so far, counted by learnNetwork()

    // --- Rule programs and schedules -------------------------------------------
    // A rule program (--rule file:) runs in place of the built-in rule's
    // arithmetic while typeOfLearning is programRule: at the same place of
    // both paths, on the same inputs (RuleProgram.h), with its own states
    // in one zeroed block each (W[0] row-major, B[0], W[1], ...), which
    // nothing resets but another useRuleProgram. Called after init(); null
    // takes the program away. Allocates the states, the workspace and the
    // uniforms once; the updates allocate nothing.
    void useRuleProgram(std::shared_ptr<const RuleProgram> program);
    // A schedule of eta (--eta-schedule formula:EXPR): a formula in t, T and
    // stage (RuleProgram's uniforms) that multiplies eta at every update,
    // for every rule. Null: eta as it is, bit for bit.
    void useEtaSchedule(std::shared_ptr<const language::Program> schedule);
    const RuleProgram* ruleProgramInUse() const { return ruleProgram.get(); }
    // The target's formula (--target formula:EXPR), which the problem hooks
    // evaluate with this network's own registers, made here once, so that
    // drawing samples allocates nothing and looks nothing up. Null: none.
    void useTargetFormula(std::shared_ptr<const language::Program> formula);
    // This network's registers for formula, or null when it holds none for it.
    language::Workspace* targetWorkspaceFor(const language::Program* formula) const {
        return formula != nullptr && formula == targetFormula.get() ? targetWorkspace.get() : nullptr;
    }
    // The program's state k of the element at place e of the block order.
    double programState(int k, int e) const { return programStates[k][e]; }
    long long updatesDone = 0;   // updates of this network so far, whatever the rule (t - 1 during one)
    double totalUpdates = 0;     // T: the run's updates per network, set by the owner
    int stage = 0;               // the stage being trained, set by the owner

private:
    std::shared_ptr<const RuleProgram> ruleProgram;
    std::shared_ptr<const language::Program> etaSchedule;
    std::unique_ptr<language::Workspace> programWorkspace;
    mutable std::unique_ptr<language::Workspace> scheduleWorkspace;
    std::shared_ptr<const language::Program> targetFormula;
    std::unique_ptr<language::Workspace> targetWorkspace;
    std::unique_ptr<double[]> programStore;  // the states' blocks, then is_bias (0 or 1) in block order
    double* programStates[language::maxStates] = {};
    double* isBiasBlock = nullptr;
    std::unique_ptr<double[]> programUniforms;
    // The place in the block order of W[l]'s row j (of B[l]'s element j).
    int weightPlace(int l, int j) const;
    int biasPlace(int l, int j) const;
    // The norm of the whole gradient the next update reads (0 for a program that reads none), its uniforms,
    // and the program over n elements of the block order from place.
    double gradientNorm(const GradientView& gradient) const;
    void fillProgramUniforms(const RuleCoefficients& c, double norm);
    void applyProgram(double* w, const double* g, int place, int n);
};

// The bytes of a Matrix of rows x cols: its row pointers and one array a row.
double matrixAllocationBytes(double rows, double cols);

// The registry of W, B and their companions: each entry a pair of members
// of the same shapes, one of W[l] and one of B[l]. In order: the parameters,
// the rules' state (FFNN_RULE_STATE_BUFFERS, applyRule's order), the batch
// sums and the batch-mean gradient. init() shapes every one; the fast path
// keeps the first FFNN::parameterBlocks in its parameter blocks; the tests
// compare and hash them all.
struct ParameterBuffers {
    const char* weightName;                 // "W", "deltaW", ...
    const char* biasName;                   // "B", "deltaB", ...
    std::unique_ptr<Matrix[]> FFNN::*weights;  // shaped like W
    std::unique_ptr<Matrix[]> FFNN::*biases;   // shaped like B
};
#define FFNN_RULE_STATE_ENTRY(weights, biases) {#weights, #biases, &FFNN::weights, &FFNN::biases},
inline constexpr ParameterBuffers parameterBuffers[] = {
    {"W", "B", &FFNN::W, &FFNN::B},
    FFNN_RULE_STATE_BUFFERS(FFNN_RULE_STATE_ENTRY)
    {"dLdW_sum", "dLdB_sum", &FFNN::dLdW_sum, &FFNN::dLdB_sum},
    {"dLdW", "dLdB", &FFNN::dLdW, &FFNN::dLdB},
};
#undef FFNN_RULE_STATE_ENTRY
inline constexpr int parameterBufferCount = static_cast<int>(sizeof parameterBuffers / sizeof parameterBuffers[0]);

// The target function, 4 (x - 0.5)^2.
double f(double x);
