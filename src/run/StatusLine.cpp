#include "run/StatusLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace {

// Whether a status line is on the terminal now, for the signal handler.
volatile std::sig_atomic_t lineShown = 0;

}  // namespace

void eraseStatusLineInSignal() {
    if (lineShown == 0) return;
    static const char erase[] = "\r\033[K";
    if (::write(2, erase, sizeof erase - 1) < 0) {
    }
    lineShown = 0;
}

namespace {

void writeAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(2, text.data() + done, text.size() - done);
        if (n <= 0) return;  // a terminal that fails to take the line loses it
        done += static_cast<size_t>(n);
    }
}

int terminalWidth() {
    struct winsize size {};
    return ioctl(2, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace

StatusLine::StatusLine(int stages_)
    : active(isatty(2) == 1), stages(stages_), start(std::chrono::steady_clock::now()), eraseStream(&eraser) {
    firstStageEnd = lastDraw = start;
    eraser.owner = this;
    if (!active) return;
    errTie = std::cerr.tie(&eraseStream);
    if (isatty(1) == 1) outTie = std::cout.tie(&eraseStream);
}

StatusLine::~StatusLine() { finish(); }

int StatusLine::Eraser::sync() {
    owner->erase();
    return 0;
}

void StatusLine::erase() {
    if (!drawn) return;
    drawn = false;
    lineShown = 0;
    writeAll("\r\033[K");
}

void StatusLine::finish() {
    if (!active || finished) return;
    finished = true;
    erase();
    std::cerr.tie(errTie);
    if (isatty(1) == 1) std::cout.tie(outTie);
}

std::string StatusLine::duration(double seconds) {
    const long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
    char text[40];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

std::string StatusLine::text(int stage, int stages, long long epochs, bool hasBest, double bestLoss, double elapsed,
                             double left, int width) {
    std::ostringstream line;
    line << "ffnn: stage " << stage << " of " << stages << ", " << epochs << " epochs, best loss ";
    if (hasBest)
        line << bestLoss;
    else
        line << "none";
    line << ", " << duration(elapsed) << " elapsed";
    if (left >= 0) line << ", " << duration(std::ceil(left)) << " left";
    std::string result = line.str();
    if (width > 0 && result.size() >= static_cast<size_t>(width)) result.resize(static_cast<size_t>(width) - 1);
    return result;
}

void StatusLine::stage(int stage, long long epochs, bool hasBest, double bestLoss) {
    if (!active || finished) return;
    const auto now = std::chrono::steady_clock::now();
    if (stage == 0) firstStageEnd = now;
    const bool due = stage == 0 || stage == stages || now - lastDraw >= std::chrono::milliseconds(100);
    if (!due) return;
    lastDraw = now;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // Stage 0 trains nothing: the trained stages so far give the pace.
    const double left =
        stage > 0 ? std::chrono::duration<double>(now - firstStageEnd).count() / stage * (stages - stage) : -1;
    writeAll("\r" + text(stage, stages, epochs, hasBest, bestLoss, elapsed, left, terminalWidth()) + "\033[K");
    drawn = true;
    lineShown = 1;
}
