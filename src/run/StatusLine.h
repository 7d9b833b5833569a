// The run's status line: while standard error is a terminal, one line there
// shows how far the run is (stage k of N, the epochs, the best loss so far,
// the time elapsed and an estimate of the time left), redrawn in place with
// '\r' after the stages. It appears with --quiet too, and never when
// standard error is not a terminal. Every other write to standard error, and
// to standard output when that is a terminal as well, first erases it, so
// the line never mixes into the console's lines: both streams are tied to a
// stream whose flush erases the line.
#pragma once

#include <chrono>
#include <ostream>
#include <streambuf>
#include <string>

// Erases the status line when one is drawn; safe in a signal handler, which
// calls it before the program ends so that no line is left on the terminal.
void eraseStatusLineInSignal();

class StatusLine {
public:
    // stages: the number of the last stage (the run's stages are 0 .. stages).
    explicit StatusLine(int stages);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    // Erases the line and unties the streams.
    ~StatusLine();

    // After stage: draws the line (at most ten times a second, and always
    // for stage 0 and the last stage). bestLoss is shown when hasBest.
    void stage(int stage, long long epochs, bool hasBest, double bestLoss);
    // Erases the line and unties the streams; the line stays away after it.
    void finish();

    const bool active;  // standard error is a terminal

    // "m:ss" or "h:mm:ss" of whole seconds, for the line.
    static std::string duration(double seconds);
    // The line's text for stage of stages after elapsed seconds, with the
    // time left estimated from the stages trained so far; cut to width
    // characters when width > 0.
    static std::string text(int stage, int stages, long long epochs, bool hasBest, double bestLoss, double elapsed,
                            double left, int width);

private:
    struct Eraser : std::streambuf {
        StatusLine* owner = nullptr;
        int sync() override;
    };
    void erase();

    const int stages;
    bool drawn = false;
    bool finished = false;
    std::chrono::steady_clock::time_point start, firstStageEnd, lastDraw;
    Eraser eraser;
    std::ostream eraseStream;
    std::ostream* outTie = nullptr;
    std::ostream* errTie = nullptr;
};
