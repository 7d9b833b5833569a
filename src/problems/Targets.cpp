#include "problems/Targets.h"

namespace {

const char* const names[targetCount] = {"parabola", "sine", "abs", "step", "gauss"};

}  // namespace

const char* targetName(Target target) { return names[static_cast<int>(target)]; }

std::optional<Target> targetNamed(const std::string& name) {
    for (int t = 0; t < targetCount; t++)
        if (name == names[t]) return static_cast<Target>(t);
    return std::nullopt;
}

std::string targetNameList() {
    std::string list;
    for (int t = 0; t < targetCount; t++) {
        if (t > 0) list += t == targetCount - 1 ? " or " : ", ";
        list += names[t];
    }
    return list;
}

double targetValue(Target target, double x) {
    switch (target) {
        case Target::parabola:
            return targets::parabola(x);
        case Target::sine:
            return targets::sine(x);
        case Target::abs:
            return targets::abs(x);
        case Target::step:
            return targets::step(x);
        case Target::gauss:
            return targets::gauss(x);
    }
    return targets::parabola(x);
}
