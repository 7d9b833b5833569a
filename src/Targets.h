// The target problems: the functions a run can have its networks learn over
// [x_min, x_max], by name (--target). The experiment's f calls the chosen
// one; its draw of a chunk of samples (defineInputs) picks the function once
// per chunk and runs an inlined loop of it.
#pragma once

#include <cmath>
#include <optional>
#include <string>

enum class Target { parabola, sine, abs, step, gauss };

// Number of targets, and each one's name in --target, the header and the summary.
constexpr int targetCount = 5;
const char* targetName(Target target);
// The target of that name; nothing for an unknown one.
std::optional<Target> targetNamed(const std::string& name);
// "parabola, sine, abs, step or gauss", for help and usage lines.
std::string targetNameList();

namespace targets {

// 4 (x - 0.5)^2 as the experiment always computed it: 1 at 0 and 1, 0 at 0.5.
inline double parabola(double x) { return (x - 0.5) * 4 * (x - 0.5); }
// sin(2 pi x): one period over [0, 1].
inline double sine(double x) { return std::sin((2 * 3.14159265358979323846) * x); }
// abs(2x - 1): a kink at 0.5.
inline double abs(double x) { return std::fabs(2 * x - 1); }
// 0 below 0.5, 1 from 0.5 on.
inline double step(double x) { return x < 0.5 ? 0.0 : 1.0; }
// exp(-50 (x - 0.5)^2): a narrow bump at 0.5.
inline double gauss(double x) {
    const double d = x - 0.5;
    return std::exp(-50 * (d * d));
}

}  // namespace targets

// The value of target at x.
double targetValue(Target target, double x);
