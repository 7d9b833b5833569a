// Training and the mean loss allocate nothing once a network is set up,
// and the memory estimate covers what setting one up allocates.
// Its own executable: it replaces the global operator new to count calls
// (alloc_counter.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "network/FFNN.h"
#include "run/Experiment.h"
#include "settings/Settings.h"
#include "kernel_levels.h"
#include "test_networks.h"

namespace {

// Allocations made by a few training runs and mean losses of a set-up network.
long allocationsWhileTraining(FFNN& net) {
    build(net, {2, 32, 32, 1});
    net.iterations = 20;
    net.batch_size = 100;
    net.typeOfLearning = 3;
    net.lambda = 0.01;
    const long before = allocations;
    for (int run = 0; run < 3; run++) {
        net.learnNetwork();
        net.trainEpochs();
        volatile double loss = net.getMeanLossValue();
        (void)loss;
    }
    return allocations - before;
}

TEST(Allocations, NoneWhileTrainingOrMeasuring) {
    FFNN plain;
    EXPECT_EQ(allocationsWhileTraining(plain), 0) << "fast path";
    GenericFFNN generic;
    EXPECT_EQ(allocationsWhileTraining(generic), 0) << "generic path";
}

// A rule program with states, norm(g) and a schedule of eta: its states,
// workspace and uniforms are made once by useRuleProgram and useEtaSchedule.
TEST(Allocations, NoneWhileTrainingWithARuleProgram) {
    const char* text = "param wd = 0.01 in [0, 1]\nstate m\nm = interp(g, m, beta1)\n"
                       "w = w - eta * (clip(m / max(norm(g), 1e-12), -1, 1) + wd * w)\n";
    const std::shared_ptr<const RuleProgram> program(RuleProgram::compile(text, "alloc.rule", {}).program);
    language::Vocabulary v;
    v.uniforms = {"t", "T", "stage"};
    const std::shared_ptr<const language::Program> schedule(language::compileFormula("1 - t / (T + 1)", v, 1).program.release());
    ASSERT_TRUE(program != nullptr && schedule != nullptr);
    for (int path = 0; path < 2; path++) {
        std::unique_ptr<FFNN> net(path == 0 ? new FFNN : new GenericFFNN);
        build(*net, {2, 32, 32, 1});
        net->iterations = 20;
        net->batch_size = 100;
        net->typeOfLearning = programRule;
        net->totalUpdates = 200;
        net->useRuleProgram(program);
        net->useEtaSchedule(schedule);
        const long before = allocations;
        for (int run = 0; run < 3; run++) {
            net->learnNetwork();
            net->trainEpochs();
        }
        EXPECT_EQ(allocations - before, 0) << (path == 0 ? "fast path" : "generic path");
    }
}

// A formula's registers are the network's own, made by useTargetFormula
// (or, without, the thread's, made at its first chunk); a data target's
// draws only index its points.
TEST(Allocations, NoneWhileTrainingOnAFormulaOrOnData) {
    for (const std::string& target : {std::string("formula:sin(3 * x) + max(x, 0.2) ^ 2"),
                                     std::string("data:") + FFNN_TEST_DATA}) {
        SCOPED_TRACE(target);
        Settings s = builtSettings();
        s.target = target;
        s.seed = 1;
        std::string problem;
        applySettings(s, &problem);
        ASSERT_TRUE(targetProblem) << problem;
        FFNN plain;
        GenericFFNN generic;
        for (FFNN* net : {static_cast<FFNN*>(&plain), static_cast<FFNN*>(&generic)}) {
            build(*net, {1, 10, 1});
            if (targetKind == problems::Kind::formula) net->useTargetFormula(targetProblem->formula);
            net->iterations = 5;
            net->batch_size = 50;
            net->trainEpochs();
            const long before = allocations;
            for (int run = 0; run < 3; run++) {
                net->trainEpochs();
                volatile double loss = net->getMeanLossValue();
                (void)loss;
            }
            EXPECT_EQ(allocations - before, 0) << (net == &plain ? "fast path" : "generic path");
        }
    }
    applySettings(builtSettings());
}

TEST(Allocations, TheCounterSeesAllocations) {
    const long before = allocations;
    FFNN* volatile net = new FFNN;
    delete net;
    EXPECT_GT(allocations - before, 0);
}

// The memory estimate of one network against what setting it up asks of
// the heap, at every kernel level (chunks of 64 samples at 2 and 4 lanes,
// 128 at 8): never below it, and above it by no more than malloc's header
// and rounding on each block, a page of rounding on the largest and the
// estimate's own page of slack.
TEST(MemoryEstimate, MatchesWhatANetworkAllocatesAtEveryLevel) {
    for (const char* level : kernelLevels) {
        AtLevel at(level);
        if (!at.taken) continue;
        for (const std::vector<int>& units : {std::vector<int>{1, 10, 1}, {2, 5, 4, 3}, {1, 64, 64, 1}, {3, 300, 2}}) {
            const long bytesBefore = bytesAsked, before = allocations;
            FFNN* net = new FFNN;
            build(*net, units);
            const double asked = static_cast<double>(bytesAsked - bytesBefore);
            const double blocks = static_cast<double>(allocations - before);
            delete net;
            const double estimate = FFNN::memoryBytes(units);
            EXPECT_GE(estimate, asked) << level << ", " << units.size() << " layers";
            EXPECT_LE(estimate, asked + 24 * blocks + 2 * 4096) << level << ", " << units.size() << " layers";
        }
    }
}

// With a rule program the estimate covers its state blocks too (a program
// of no states and one of the most, eight), taken as the network takes it.
TEST(MemoryEstimate, CoversARuleProgramsStates) {
    std::string eight, sum = "0";
    for (int k = 1; k <= 8; k++) eight += "state s" + std::to_string(k) + "\n";
    for (int k = 1; k <= 8; k++) {
        const std::string s = "s" + std::to_string(k);
        eight += s + " = " + s + " * mu + g\n";
        sum += " + " + s;
    }
    eight += "w = w - eta * (" + sum + ")\n";
    for (const std::string& text : {std::string("w = w - eta * g\n"), eight}) {
        RuleProgram::Made made = RuleProgram::compile(text, "test.rule", {});
        ASSERT_TRUE(made.program != nullptr) << made.error;
        for (const std::vector<int>& units : {std::vector<int>{1, 10, 1}, {1, 64, 64, 1}, {3, 300, 2}}) {
            const long bytesBefore = bytesAsked, before = allocations;
            FFNN* net = new FFNN;
            build(*net, units);
            net->useRuleProgram(made.program);
            const double asked = static_cast<double>(bytesAsked - bytesBefore);
            const double blocks = static_cast<double>(allocations - before);
            delete net;
            const double estimate = FFNN::memoryBytes(units, made.program.get());
            EXPECT_GE(estimate, asked) << made.program->stateCount() << " states, " << units.size() << " layers";
            EXPECT_LE(estimate, asked + 24 * blocks + 2 * 4096)
                << made.program->stateCount() << " states, " << units.size() << " layers";
        }
    }
}

// A target formula's workspace, as useTargetFormula makes it.
TEST(MemoryEstimate, CoversATargetFormulasWorkspace) {
    for (const char* text : {"x", "sin(3 * x) * exp(-x) + (x - 0.5) * 4 * (x - 0.5) / (1 + x * x)"}) {
        const std::shared_ptr<const language::Program> formula(
            language::compileFormula(text, problems::targetVocabulary(), problems::formulaChunk).program.release());
        ASSERT_TRUE(formula != nullptr) << text;
        const std::vector<int> units{1, 10, 1};
        const long bytesBefore = bytesAsked, before = allocations;
        FFNN* net = new FFNN;
        build(*net, units);
        net->useTargetFormula(formula);
        const double asked = static_cast<double>(bytesAsked - bytesBefore);
        const double blocks = static_cast<double>(allocations - before);
        delete net;
        const double estimate = FFNN::memoryBytes(units, nullptr, formula.get());
        EXPECT_GE(estimate, asked) << text;
        EXPECT_LE(estimate, asked + 24 * blocks + 2 * 4096) << text;
    }
}

}  // namespace
