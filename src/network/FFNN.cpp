// The network itself, read top to bottom: buffers and initial weights,
// the forward pass, the loss, backpropagation, the update rules and the
// training loop. A plain FFNN trains and sums its losses through the chunked
// form in FFNNFast.cpp, which must match this code bit for bit.
#include "network/FFNN.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

FFNN::FFNN()
    : initialized(false),
      layerNum(0),
      iterations(1000),
      mt(),
      dist(0.0, 1.0) {}

FFNN::~FFNN() = default;

// ---------------------------------------------------------------------------
// Structure and initialisation

void FFNN::init(int layers, const int* units) {
    layerNum = layers;
    structure.reset(new int[static_cast<size_t>(layers)]);
    for (int l = 0; l < layers; l++) structure[l] = units[l];
    init();
}

void FFNN::init() {
    const int last = layerNum - 1;
    const int weightLayers = layerNum > 1 ? layerNum - 1 : 0;
    auto matrices = [](int n) { return std::unique_ptr<Matrix[]>(new Matrix[static_cast<size_t>(n)]); };

    for (const ParameterBuffers& p : parameterBuffers) {
        this->*p.weights = matrices(weightLayers);
        this->*p.biases = matrices(weightLayers);
    }
    Z = matrices(layerNum);
    U = matrices(layerNum);
    delta = matrices(layerNum);

    for (int l = 0; l <= last; l++) {
        Z[l].resetSize(structure[l], 1);
        U[l].resetSize(structure[l], 1);
        delta[l].resetSize(structure[l], 1);
    }
    for (int l = 0; l < weightLayers; l++)
        for (const ParameterBuffers& p : parameterBuffers) {
            (this->*p.weights)[l].resetSize(structure[l + 1], structure[l]);
            (this->*p.biases)[l].resetSize(structure[l + 1], 1);
        }

    // Uniform over [-limit, limit) with limit = sqrt(6 / fan-in).
    for (int l = 0; l < weightLayers; l++) {
        const double limit = std::sqrt(6.0 / structure[l]);
        for (int i = 0; i < W[l].rows; i++)
            for (int j = 0; j < W[l].cols; j++) W[l][i][j] = ((dist(mt) - 0.5) * 2) * limit;
    }
    // Hidden biases likewise; the output layer's biases start at 0.
    for (int l = 0; l < weightLayers; l++) {
        const double limit = std::sqrt(6.0 / structure[l]);
        for (int i = 0; i < B[l].rows; i++)
            B[l][i][0] = (l == layerNum - 2) ? 0.0 : ((dist(mt) - 0.5) * 2) * limit;
    }

    // Zeroed: defineInput writes only element 0 of input and teacher.
    input.reset(new double[static_cast<size_t>(structure[0])]());
    output.reset(new double[static_cast<size_t>(structure[last])]());
    teacher.reset(new double[static_cast<size_t>(structure[last])]());
    deltaN.reset(new double[static_cast<size_t>(structure[last])]());

    allocateChunkBuffers();
    initialized = true;
}

void FFNN::setW(const Matrix* w) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < structure[l + 1]; i++)
            for (int j = 0; j < structure[l]; j++) W[l][i][j] = w[l][i][j];
}

void FFNN::setB(const Matrix* b) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < structure[l + 1]; i++) B[l][i][0] = b[l][i][0];
}

void FFNN::adoptFactor(double weightFactor_, double biasFactor_) {
    weightFactor = weightFactor_;
    biasFactor = biasFactor_;
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < W[l].rows; i++)
            for (int j = 0; j < W[l].cols; j++) W[l][i][j] *= weightFactor;
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < B[l].rows; i++) B[l][i][0] *= biasFactor;
}

// ---------------------------------------------------------------------------
// Forward pass, activations and loss

double FFNN::activationFunction(double x) { return x >= 0 ? x : 0.0; }
double FFNN::activationFunction_derivative(double x) { return x >= 0 ? 1.0 : 0.0; }
double FFNN::activationFunction_output(double x) { return x; }
double FFNN::activationFunction_output_derivative(double) { return 1.0; }

void FFNN::activationFunction(const Matrix& u, Matrix& z, bool isOutput) {
    for (int i = 0; i < u.rows; i++)
        for (int j = 0; j < u.cols; j++)
            z[i][j] = isOutput ? activationFunction_output(u[i][j]) : activationFunction(u[i][j]);
}

void FFNN::setInput(const double* x) {
    for (int i = 0; i < structure[0]; i++) input[i] = x[i];
}

void FFNN::getOutput(double* y) {
    const int last = layerNum - 1;
    for (int i = 0; i < structure[last]; i++) y[i] = Z[last][i][0];
}

void FFNN::calculateFeedForward() {
    for (int i = 0; i < structure[0]; i++) Z[0][i][0] = input[i];
    for (int l = 0; l < layerNum - 1; l++) {
        Matrix::multiplyMatries(W[l], Z[l], U[l + 1]).add(B[l]);
        activationFunction(U[l + 1], Z[l + 1], l == layerNum - 2);
    }
    getOutput(output.get());
}

void FFNN::calculateNeuralNetwork(const double* x, double* y) {
    const int last = layerNum - 1;
    for (int i = 0; i < structure[0]; i++) input[i] = x[i];
    calculateFeedForward();
    for (int i = 0; i < structure[last]; i++) y[i] = output[i];
}

void FFNN::setLearningData(const double* x, const double* t) {
    const int last = layerNum - 1;
    for (int i = 0; i < structure[0]; i++) input[i] = x[i];
    for (int i = 0; i < structure[last]; i++) teacher[i] = t[i];
}

double FFNN::lossFunction() {
    const int last = layerNum - 1;
    double sum = 0.0;
    for (int i = 0; i < structure[last]; i++) {
        const double d = output[i] - teacher[i];
        sum = sum + 0.5 * (d * d);
    }
    if (lambda > 0 && layerNum > 1) {
        for (int l = 0; l < layerNum - 1; l++)
            for (int i = 0; i < W[l].rows; i++)
                for (int j = 0; j < W[l].cols; j++) sum = sum + lambda * std::fabs(W[l][i][j]);
    }
    return sum;
}

void FFNN::setDeltaN() {
    const int last = layerNum - 1;
    for (int i = 0; i < structure[last]; i++) deltaN[i] = output[i] - teacher[i];
}

// ---------------------------------------------------------------------------
// Backpropagation and gradient accumulation

void FFNN::calculateBackPropagation() {
    const int L = layerNum - 1;
    setDeltaN();
    for (int i = 0; i < structure[L]; i++) delta[L][i][0] = deltaN[i];

    // delta[a] = W[a]^T (delta[a+1] * g'(U[a+1])), one layer at a time.
    for (int a = L - 1; a >= 1; a--) {
        for (int i = 0; i < structure[a]; i++) {
            double sum = 0.0;
            for (int j = 0; j < structure[a + 1]; j++)
                sum += delta[a + 1][j][0] * W[a][j][i] * layerDerivative(a + 1, U[a + 1][j][0]);
            delta[a][i][0] = sum;
        }
    }
    for (int l = 0; l < L; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++)
                dLdW[l][j][k] = delta[l + 1][j][0] * Z[l][k][0] * layerDerivative(l + 1, U[l + 1][j][0]);
    for (int l = 0; l < L; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            dLdB[l][j][0] = delta[l + 1][j][0] * layerDerivative(l + 1, U[l + 1][j][0]);

    const double factor = 1.0 / batch_size;
    add_dLdB(factor);
    add_dLdW(factor);
}

void FFNN::reset_dLdW() {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++) dLdW[l][j][k] = dLdW_sum[l][j][k] = 0.0;
}

void FFNN::add_dLdW(double factor) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++) dLdW_sum[l][j][k] += factor * dLdW[l][j][k];
}

void FFNN::update_dLdW() {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++) dLdW[l][j][k] = dLdW_sum[l][j][k];
}

void FFNN::reset_dLdB() {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) dLdB[l][j][0] = dLdB_sum[l][j][0] = 0.0;
}

void FFNN::add_dLdB(double factor) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) dLdB_sum[l][j][0] += factor * dLdB[l][j][0];
}

void FFNN::update_dLdB() {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) dLdB[l][j][0] = dLdB_sum[l][j][0];
}

// ---------------------------------------------------------------------------
// Update rules

void FFNN::checkRule() const {
    if (!isUpdateRule(typeOfLearning) && !(typeOfLearning == programRule && ruleProgram != nullptr))
        throw std::invalid_argument("typeOfLearning " + std::to_string(typeOfLearning) + " is no update rule");
}

RuleCoefficients FFNN::ruleCoefficients() const {
    RuleCoefficients c = coefficientsOf(*this);
    if (etaSchedule != nullptr) {
        const double u[3] = {static_cast<double>(updatesDone + 1), totalUpdates, static_cast<double>(stage)};
        c.eta = c.eta * etaSchedule->evaluate(nullptr, u, nullptr, *scheduleWorkspace);
    }
    return typeOfLearning == adamRule ? adamCorrections(c, adamCount) : c;
}

void FFNN::countUpdate() {
    if (typeOfLearning == adamRule) countAdamUpdate(adamCount, ruleCoefficients());
    updatesDone++;
}

void FFNN::transformGradient(const GradientView& gradient) {
    if (gradientTransform != nullptr) gradientTransform(ruleCoefficients(), gradient);
}

// --- Rule programs ------------------------------------------------------------------

void FFNN::useRuleProgram(std::shared_ptr<const RuleProgram> program) {
    ruleProgram = std::move(program);
    programStore.reset();
    programWorkspace.reset();
    programUniforms.reset();
    for (double*& state : programStates) state = nullptr;
    isBiasBlock = nullptr;
    if (ruleProgram == nullptr) return;
    const int states = ruleProgram->stateCount();
    const size_t n = static_cast<size_t>(parameterCount);
    programStore.reset(new double[n * static_cast<size_t>(states + 1)]());
    for (int k = 0; k < states; k++) programStates[k] = programStore.get() + n * static_cast<size_t>(k);
    isBiasBlock = programStore.get() + n * static_cast<size_t>(states);
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) isBiasBlock[biasPlace(l, j)] = 1.0;
    programWorkspace.reset(new language::Workspace(ruleProgram->program()));
    programUniforms.reset(new double[ruleProgram->uniformCount()]());
}

void FFNN::useTargetFormula(std::shared_ptr<const language::Program> formula) {
    targetFormula = std::move(formula);
    targetWorkspace.reset(targetFormula != nullptr ? new language::Workspace(*targetFormula) : nullptr);
}

void FFNN::useEtaSchedule(std::shared_ptr<const language::Program> schedule) {
    etaSchedule = std::move(schedule);
    scheduleWorkspace.reset(etaSchedule != nullptr ? new language::Workspace(*etaSchedule) : nullptr);
}

int FFNN::weightPlace(int l, int j) const {
    int place = 0;
    for (int k = 0; k < l; k++) place += structure[k + 1] * (structure[k] + 1);
    return place + j * structure[l];
}

int FFNN::biasPlace(int l, int j) const { return weightPlace(l, 0) + structure[l + 1] * structure[l] + j; }

double FFNN::gradientNorm(const GradientView& gradient) const {
    if (!ruleProgram->readsNorm()) return 0.0;
    double sum = 0.0;
    gradient.forEach([&sum](const double* g, int n) {
        for (int e = 0; e < n; e++) sum = sum + g[e] * g[e];
    });
    return std::sqrt(sum);
}

void FFNN::fillProgramUniforms(const RuleCoefficients& c, double norm) {
    ruleProgram->fillUniforms(programUniforms.get(), c, static_cast<double>(updatesDone + 1), totalUpdates,
                              static_cast<double>(stage), norm);
}

void FFNN::applyProgram(double* w, const double* g, int place, int n) {
    double* states[language::maxStates];
    const int count = ruleProgram->stateCount();
    for (int k = 0; k < count; k++) states[k] = programStates[k] + place;
    ruleProgram->apply(w, g, isBiasBlock + place, states, n, programUniforms.get(), *programWorkspace);
}

// The rule over every row of W[l] (of B[l]), the state buffers' rows beside it.
void FFNN::updateW() {
    checkRule();
    if (typeOfLearning == programRule) {
        // The norm over the sums of weights and biases, in the block order, before either moves.
        GradientView gradient;
        gradient.layers = layerNum;
        gradient.structure = structure.get();
        gradient.weights = dLdW_sum.get();
        gradient.biases = dLdB_sum.get();
        fillProgramUniforms(ruleCoefficients(), gradientNorm(gradient));
    }
    update_dLdW();
    const RuleCoefficients c = ruleCoefficients();
    double* state[ruleStateCount];
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) {
            if (typeOfLearning == programRule) {
                applyProgram(W[l][j], dLdW[l][j], weightPlace(l, j), structure[l]);
                continue;
            }
            for (int k = 0; k < ruleStateCount; k++) state[k] = (this->*parameterBuffers[1 + k].weights)[l][j];
            applyRule(static_cast<UpdateRule>(typeOfLearning), c, W[l][j], dLdW[l][j], state, structure[l]);
        }
    reset_dLdW();
}

void FFNN::updateB() {
    checkRule();
    update_dLdB();
    const RuleCoefficients c = ruleCoefficients();
    double* state[ruleStateCount];
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) {
            if (typeOfLearning == programRule) {
                applyProgram(B[l][j], dLdB[l][j], biasPlace(l, j), 1);
                continue;
            }
            for (int k = 0; k < ruleStateCount; k++) state[k] = (this->*parameterBuffers[1 + k].biases)[l][j];
            applyRule(static_cast<UpdateRule>(typeOfLearning), c, B[l][j], dLdB[l][j], state, 1);
        }
    reset_dLdB();
    countUpdate();
}

// ---------------------------------------------------------------------------
// Training loop

void FFNN::learnNetwork() {
    checkRule();
    const std::uint32_t seed = trainingSeed();
    learnCount++;
    mt.seed(seed);
    trainEpochs();
    after_learning();
}

void FFNN::trainEpochs() {
    checkRule();
    if (takesFastPath())
        trainEpochsFast();
    else
        trainEpochsGeneric();
}

void FFNN::trainEpochsGeneric() {
    for (int i = 1; i <= iterations; i++) {
        for (int j = 1; j <= batch_size; j++) {
            defineInput();
            calculateFeedForward();
            calculateBackPropagation();
            after_batch(i, j);
        }
        GradientView gradient;
        gradient.layers = layerNum;
        gradient.structure = structure.get();
        gradient.weights = dLdW_sum.get();
        gradient.biases = dLdB_sum.get();
        transformGradient(gradient);
        updateW();
        updateB();
        after_epoch(i);
    }
}

double FFNN::sumOfLosses(int count) {
    if (takesFastPath()) return sumOfLossesFast(count);
    double sum = 0.0;
    for (int n = 0; n < count; n++) {
        defineInput();
        calculateFeedForward();
        sum = sum + lossFunction();
    }
    return sum;
}

void FFNN::learnNetworkOnce() {
    calculateFeedForward();
    calculateBackPropagation();
}

void FFNN::learnNetworkOnce(double* in, double* teach) {
    setLearningData(in, teach);
    learnNetworkOnce();
}

void FFNN::after_batch(int, int) {}
void FFNN::after_epoch(int) {}
void FFNN::after_learning() {}
