// Training and the mean loss allocate nothing once a network is set up.
// Its own executable: it replaces the global operator new to count calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "FFNN.h"
#include "test_networks.h"

namespace {
std::atomic<long> allocations{0};

void* allocate(std::size_t size, std::size_t alignment) {
    allocations++;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t))
        p = std::malloc(size ? size : 1);
    else if (posix_memalign(&p, alignment, size ? size : 1) != 0)
        p = nullptr;
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// These replacements pair malloc with free themselves; GCC cannot see that
// and warns about each free of a pointer that came from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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

TEST(Allocations, TheCounterSeesAllocations) {
    const long before = allocations;
    FFNN* volatile net = new FFNN;
    delete net;
    EXPECT_GT(allocations - before, 0);
}

}  // namespace
