// The stage log of --events FILE: one JSON object a line (JSON Lines, UTF-8,
// each line ended by '\n'), one line a stage, each written with one write
// call as soon as the stage is ranked, so another program can follow the run
// as it goes and never reads half a line (lines are kept off page
// boundaries by blanks before their '\n', EventLog.cpp). Unlike the run's other files it
// is a stream, not published whole: a run that ends early leaves it as far
// as it got.
#pragma once

#include <optional>
#include <string>
#include <vector>

// One stage's line.
struct StageEvent {
    int stage = 0;                    // 0 .. the last stage
    long long epochs = 0;             // epochs each network has learned so far
    std::vector<double> losses;       // the five best mean losses of the stage, best first
    std::optional<double> bestLoss;   // best loss so far; none while no loss has been finite
    double wallSeconds = 0;           // seconds since the ensemble was built
    // The kept best weights' mean loss on the held-out points of a data
    // target (--holdout); none when no point is held out.
    std::optional<double> holdoutLoss;
};

// {"stage": .., "epochs": .., "losses": [..], "best_loss": .., "wall_seconds": ..}
// on one line without its '\n', with "holdout_loss": .. after "best_loss"
// when points are held out; a NaN or infinite number is null.
std::string stageEventJson(const StageEvent& event);

class EventLog {
public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    // Creates path or truncates it; false (errno set) when it cannot.
    bool open(const std::string& path);
    // Appends the event's line in one write; false (errno set) on failure.
    bool write(const StageEvent& event);
    // Closes the file; false (errno set) when the close reports an error.
    bool close();

    std::string path;  // as given to open

private:
    int fd = -1;
    size_t written = 0;  // bytes written so far
};
