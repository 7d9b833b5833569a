// Timestamps of the ensemble's stages, for finding where a parallel run
// loses time; compiled in only with the CMake option FFNN_PROFILE_STAGES
// (the macros are empty otherwise). At exit a table on standard error sums
// over the stages: the parallel loop's wall time, its slowest and mean
// network, the wait for the threads to start and to join, and the serial
// parts (ranking and console inside learnNetworks, the rest between stages);
// with FFNN_PROFILE_EACH_STAGE=1 in the environment, a line for each stage first.
#pragma once

#ifdef FFNN_PROFILE_STAGES
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace stage_profile {

constexpr int maxStages = 4096;
constexpr int maxNetworks = 64;

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Stage {
    double enter, join, leave;
    double start[maxNetworks], end[maxNetworks];
    int networks;
};

struct Recorder {
    Stage stages[maxStages];
    int count = 0;

    ~Recorder() {
        double loop = 0, slowest = 0, mean = 0, fork = 0, join = 0, inside = 0, between = 0;
        double perNetwork[maxNetworks] = {};
        int slowestCount[maxNetworks] = {};
        int networks = 0;
        for (int s = 0; s < count; s++) {
            const Stage& st = stages[s];
            double maxTime = 0, sum = 0, firstStart = st.join, lastEnd = st.enter;
            int slowestNetwork = 0;
            networks = st.networks;
            for (int i = 0; i < st.networks; i++) {
                const double t = st.end[i] - st.start[i];
                perNetwork[i] += t;
                if (t > maxTime) slowestNetwork = i;
                maxTime = t > maxTime ? t : maxTime;
                sum += t;
                firstStart = st.start[i] < firstStart ? st.start[i] : firstStart;
                lastEnd = st.end[i] > lastEnd ? st.end[i] : lastEnd;
            }
            slowestCount[slowestNetwork]++;
            // FFNN_PROFILE_EACH_STAGE=1: a line a stage, us after the stage began: each
            // network's start / its time.
            if (const char* each = std::getenv("FFNN_PROFILE_EACH_STAGE"); each && *each == '1') {
                std::fprintf(stderr, "stage %d: first start %.1f slowest %.1f mean %.1f join %.1f; network start/time:",
                             s, (firstStart - st.enter) * 1e6, maxTime * 1e6, sum / st.networks * 1e6,
                             (st.join - lastEnd) * 1e6);
                for (int i = 0; i < st.networks; i++)
                    std::fprintf(stderr, " %.0f/%.0f", (st.start[i] - st.enter) * 1e6, (st.end[i] - st.start[i]) * 1e6);
                std::fprintf(stderr, "\n");
            }
            loop += st.join - st.enter;
            slowest += maxTime;
            mean += st.networks > 0 ? sum / st.networks : 0;
            fork += firstStart - st.enter;
            join += st.join - lastEnd;
            inside += st.leave - st.join;
            if (s + 1 < count) between += stages[s + 1].enter - st.leave;
        }
        const double ms = 1e3;
        std::fprintf(stderr,
                     "stage profile, %d stages, ms summed over stages:\n"
                     "  parallel loop wall %9.2f\n  slowest network    %9.2f\n  mean network       %9.2f\n"
                     "  first start wait   %9.2f\n  join wait          %9.2f\n"
                     "  ranking, console   %9.2f\n  between stages     %9.2f\n",
                     count, loop * ms, slowest * ms, mean * ms, fork * ms, join * ms, inside * ms, between * ms);
        std::fprintf(stderr, "  network: ms summed, stages slowest\n");
        for (int i = 0; i < networks; i++)
            std::fprintf(stderr, "  %7d %9.2f %6d\n", i, perNetwork[i] * ms, slowestCount[i]);
    }
};

inline Recorder recorder;

inline Stage* current() { return recorder.count > 0 ? &recorder.stages[recorder.count - 1] : nullptr; }

}  // namespace stage_profile

#define FFNN_STAGE_ENTER(networkCount)                                                          \
    if (stage_profile::recorder.count < stage_profile::maxStages) {                      \
        stage_profile::Stage& st = stage_profile::recorder.stages[stage_profile::recorder.count++]; \
        st.networks = (networkCount) < stage_profile::maxNetworks ? (networkCount) : stage_profile::maxNetworks; \
        st.enter = stage_profile::now();                                                 \
    }
#define FFNN_NETWORK_START(i) \
    if ((i) < stage_profile::maxNetworks) stage_profile::current()->start[i] = stage_profile::now()
#define FFNN_NETWORK_END(i) \
    if ((i) < stage_profile::maxNetworks) stage_profile::current()->end[i] = stage_profile::now()
#define FFNN_STAGE_JOINED() stage_profile::current()->join = stage_profile::now()
#define FFNN_STAGE_LEAVE() stage_profile::current()->leave = stage_profile::now()
#else
#define FFNN_STAGE_ENTER(networkCount)
#define FFNN_NETWORK_START(i)
#define FFNN_NETWORK_END(i)
#define FFNN_STAGE_JOINED()
#define FFNN_STAGE_LEAVE()
#endif
