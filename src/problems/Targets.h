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

// The integer nearest to v (ties to even) for |v| < 2^51, in two additions
// that every build does alike (the baseline x86-64 has no rounding
// instruction, and nearbyint is a library call there).
inline double nearestInteger(double v) {
    constexpr double shift = 6755399441055744.0;  // 1.5 * 2^52
    return (v + shift) - shift;
}

// 4 (x - 0.5)^2 as the experiment always computed it: 1 at 0 and 1, 0 at 0.5.
inline double parabola(double x) { return (x - 0.5) * 4 * (x - 0.5); }
// sin(2 pi x): one period over [0, 1]. Computed by the program's own
// arithmetic, not the C library's sin, so that every machine and library
// gives the same bits, and without a branch, so that the compiler runs it
// over a vector of samples (the kernels' sineSamples; with the library's sin
// a run of 100 epochs a stage took 3.4 x a parabola run, now 1.07 x):
// x less its nearest integer (exact), folded by symmetry into [-1/4, 1/4],
// then the Taylor polynomial of sin to the 21st power in Horner form;
// within a few ulp of sin (Targets tests).
inline double sine(double x) {
    // [-1/2, 1/2], exact; from 2^51 on a double is a multiple of 1/2, whose
    // sine is 0 (a product, not a branch).
    const double keep = std::fabs(x) < 2251799813685248.0 ? 1.0 : 0.0;
    const double r0 = (x - nearestInteger(x)) * keep;
    // sin(2 pi r) = sin(2 pi (1/2 - r)) = sin(2 pi (-1/2 - r)); both exact.
    const double high = 0.5 - r0;
    const double r1 = high < r0 ? high : r0;
    const double low = -0.5 - r1;
    const double r = low > r1 ? low : r1;
    const double t = r * 6.283185307179586;  // |t| <= pi / 2
    const double z = t * t;
    double p = 1.9572941063391263e-20;  // 1 / 21!, then Horner down to 1 / 1! (signs alternating)
    p = p * z - 8.22063524662433e-18;
    p = p * z + 2.8114572543455206e-15;
    p = p * z - 7.647163731819816e-13;
    p = p * z + 1.6059043836821613e-10;
    p = p * z - 2.505210838544172e-08;
    p = p * z + 2.7557319223985893e-06;
    p = p * z - 0.0001984126984126984;
    p = p * z + 0.008333333333333333;
    p = p * z - 0.16666666666666666;
    p = p * z + 1.0;
    return t * p;
}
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
