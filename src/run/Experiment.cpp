#include "run/Experiment.h"

#include <fcntl.h>
#include <limits.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "base/Texts.h"
#include "ensemble/DumpFormat.h"
#include "ensemble/FFNNs.h"
#include "kernels/Kernels.h"
#include "network/FFNN.h"
#include "run/EventLog.h"
#include "run/OutputFiles.h"
#include "run/RunSummary.h"
#include "run/StatusLine.h"
#include "settings/BuildInfo.h"

// ---------------------------------------------------------------------------
// Settings: the build's values until applySettings()

namespace {
const Settings built = builtSettings();
}

#define FFNN_EXPERIMENT_GLOBAL(kind, member, name, value, builtText, low, high, check, help, header, shown, \
                               scope, learn)                                                                     \
    FFNN_IF_EXPERIMENT_##scope(FFNN_SETTING_TYPE_##kind member = built.member;)
FFNN_SETTINGS_TABLE(FFNN_EXPERIMENT_GLOBAL)
#undef FFNN_EXPERIMENT_GLOBAL
int layerCount = static_cast<int>(built.structure.size());
std::optional<std::uint32_t> fixedSeed = built.seed;
Target targetFunction = *targetNamed(built.target);
std::shared_ptr<const problems::Problem> targetProblem;
problems::Kind targetKind = problems::Kind::builtin;
const problems::DataTarget* targetData = nullptr;
std::string initWeights = built.init_weights;
std::string ruleFile = built.rule_file;
std::shared_ptr<RuleProgram> runRuleProgram = built.ruleProgram;
std::shared_ptr<const language::Program> runEtaSchedule = built.etaSchedule;

void applySettings(const Settings& s, std::string* problem) {
#define FFNN_EXPERIMENT_COPY(kind, member, name, value, builtText, low, high, check, help, header, shown, \
                             scope, learn)                                                                     \
    FFNN_IF_EXPERIMENT_##scope(member = s.member;)
    FFNN_SETTINGS_TABLE(FFNN_EXPERIMENT_COPY)
#undef FFNN_EXPERIMENT_COPY
    layerCount = static_cast<int>(s.structure.size());
    fixedSeed = s.seed;
    targetFunction = targetNamed(s.target).value_or(Target::parabola);
    std::string error;
    targetProblem = problems::loadProblem(s.target, s.holdout, s.seed, parseDecimal, error);
    if (!targetProblem && problem != nullptr) *problem = error;
    targetKind = targetProblem ? targetProblem->kind : problems::Kind::builtin;
    targetData = targetProblem && targetProblem->data ? &*targetProblem->data : nullptr;
    initWeights = s.init_weights;
    ruleFile = s.rule_file;
    runRuleProgram = s.ruleProgram;
    runEtaSchedule = s.etaSchedule;
}

Settings appliedSettings() {
    Settings s = built;
#define FFNN_EXPERIMENT_COPY(kind, member, name, value, builtText, low, high, check, help, header, shown, \
                             scope, learn)                                                                     \
    FFNN_IF_EXPERIMENT_##scope(s.member = member;)
    FFNN_SETTINGS_TABLE(FFNN_EXPERIMENT_COPY)
#undef FFNN_EXPERIMENT_COPY
    s.seed = fixedSeed;
    s.init_weights = initWeights;
    s.rule_file = ruleFile;
    s.ruleProgram = runRuleProgram;
    s.etaSchedule = runEtaSchedule;
    return s;
}

void handSettingsTo(FFNNs& ensemble) {
#define FFNN_LEARN_X(member) ensemble.member = member;
    FFNN_SETTINGS_TABLE(FFNN_LEARN_ROW)
#undef FFNN_LEARN_X
    ensemble.adoptFactor(weightFactor, biasFactor);
}

// ---------------------------------------------------------------------------
// Parameter header and output naming

std::string structureText() { return structureText(structure); }

double tablePoint(int k) { return x_min + ((x_max - x_min) * k) / 100; }

double holdoutLoss(const FFNNs& ensemble, FFNN& probe) {
    if (targetData == nullptr || targetData->holdoutX.empty()) return std::nan("");
    probe.setW(ensemble.bestW.get());
    probe.setB(ensemble.bestB.get());
    const std::vector<double>& xs = targetData->holdoutX;
    const std::vector<double>& ys = targetData->holdoutY;
    double sum = 0.0;
    for (size_t i = 0; i < xs.size(); i++) {
        double y = 0;
        probe.calculateNeuralNetwork(&xs[i], &y);
        const double d = y - ys[i];
        sum = sum + 0.5 * (d * d);
    }
    return sum / static_cast<double>(xs.size());
}

std::string parameterHeader() {
    const std::string rule(29, '#');
    std::ostringstream h;
    h << rule << '\n' << texts::headerTitle << '\n' << rule << '\n';
    // Comment lines like the rest after the twelve, so every reader of the files skips them.
    h << parameterHeaderLines(appliedSettings(), built);
    return h.str();
}

std::string baseName() {
    std::ostringstream s;
    s << "FFNN_F_type" << typeOfLearning << '_' << structureText() << post_filename;
    return s.str();
}

// ---------------------------------------------------------------------------
// Checks before a run

namespace {

// The three file names of a run with settings s.
std::vector<std::string> fileNamesOf(const Settings& s) {
    std::ostringstream base;
    base << "FFNN_F_type" << s.typeOfLearning << '_' << structureText(s.structure) << s.post_filename;
    return {base.str() + ".txt", base.str() + "_epoch.txt", base.str() + "_weight.txt"};
}

// "3.21 GiB" and the like, three significant digits, in the units of
// --max-memory's suffixes.
std::string bytesText(double bytes) {
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024 && u < 6) {
        bytes /= 1024;
        u++;
    }
    std::ostringstream s;
    s.precision(3);
    s << bytes << ' ' << units[u];
    return s.str();
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder of path ("." for a bare name) and the name in it.
std::pair<std::string, std::string> folderAndName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// What a path the run reads or writes stands for: the file's device and
// inode where there is one (its links followed when follow), else its
// folder's device and inode and its name, else the whole path made
// absolute. Two paths with one identity are one file.
std::string fileIdentity(const std::string& path, bool follow) {
    struct stat info;
    if ((follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) == 0)
        return "file " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    const auto [folder, name] = folderAndName(path);
    if (stat(folder.c_str(), &info) == 0)
        return "name " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" + name;
    std::error_code error;
    return "path " + std::filesystem::absolute(path, error).lexically_normal().string();
}

// A path of the run for the clash check: what names it, the path, whether
// its links are followed, and whether it is one of the run's own files.
struct RunPath {
    std::string what, path;
    bool follow, ownFile;
};

// "--events 'a' and the run's file 'b' are one file"; empty when no two
// paths of the run are one file.
std::string pathClash(const Settings& s, const std::vector<std::string>& names, const std::string& config) {
    std::vector<RunPath> paths;
    const std::string output = s.output;
    for (const std::string& name : names) {
        paths.push_back({"the run's file", output + "/" + name, false, true});
        for (const char* suffix : {".partial", ".kept", ".absent"})
            paths.push_back({"the run's temporary", output + "/." + name + suffix, false, false});
    }
    paths.push_back({"the run's publish journal", output + "/.publishing", false, false});
    if (!config.empty()) paths.push_back({"--config", config, true, false});
    if (!s.init_weights.empty()) paths.push_back({"--init-weights", s.init_weights, true, false});
    if (!s.events.empty() && s.events != "-") paths.push_back({"--events", s.events, true, false});
    if (!s.summary.empty() && s.summary != "-") {
        const std::string target = followLinks(s.summary);
        paths.push_back({"--summary", target, false, false});
        const auto [folder, name] = folderAndName(target);
        paths.push_back({"the summary's temporary",
                         folder + "/." + name + ".partial." + std::to_string(getpid()), false, false});
    }
    std::vector<std::string> identities;
    for (const RunPath& p : paths) identities.push_back(fileIdentity(p.path, p.follow));
    for (size_t i = 0; i < paths.size(); i++)
        for (size_t j = i + 1; j < paths.size(); j++) {
            if (identities[i] != identities[j]) continue;
            // A warm start's weight file is read whole before the run's files replace theirs.
            if ((paths[i].what == "--init-weights" && paths[j].ownFile) ||
                (paths[j].what == "--init-weights" && paths[i].ownFile))
                continue;
            const RunPath& a = paths[i].what[0] == '-' ? paths[i] : paths[j];
            const RunPath& b = &a == &paths[i] ? paths[j] : paths[i];
            return a.what + " '" + a.path + "' and " + b.what + " '" + b.path +
                   "' are one file; the run reads or writes each: give another path";
        }
    return "";
}

// What is wrong with the paths of a run with settings s; empty when nothing.
std::string pathProblem(const Settings& s, const std::string& config) {
    const std::vector<std::string> names = fileNamesOf(s);
    for (const std::string& name : names)
        if (name.size() + 9 > NAME_MAX)  // "." + name + ".partial"
            return "--post-filename '" + s.post_filename + "' makes the file name " + name + " too long: " +
                   std::to_string(name.size()) + " bytes, at most " + std::to_string(NAME_MAX - 9);
    const std::string clash = pathClash(s, names, config);
    if (s.summary.empty() || s.summary == "-") return clash;

    const std::string given = "--summary '" + s.summary + "'";
    const std::string target = followLinks(s.summary);
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return given + " does not name a file";
    struct stat summaryInfo, folderInfo, outputInfo;
    const bool exists = stat(target.c_str(), &summaryInfo) == 0;
    if (exists && S_ISDIR(summaryInfo.st_mode)) return given + " is a directory";
    const bool folderExists = stat(folder.c_str(), &folderInfo) == 0;
    const bool outputExists = stat(s.output.c_str(), &outputInfo) == 0;
    // The run creates its output folder: a summary in it is fine.
    const bool inOutput = std::filesystem::path(folder).lexically_normal() ==
                              std::filesystem::path(s.output).lexically_normal() ||
                          (folderExists && outputExists && sameFile(folderInfo, outputInfo));
    if (!folderExists && !inOutput) return given + ": the folder '" + folder + "' does not exist";
    if (folderExists && !S_ISDIR(folderInfo.st_mode)) return given + ": '" + folder + "' is not a folder";
    if (inOutput)
        for (const std::string& file : names)
            if (name == file) return given + " is one of the run's own files, " + s.output + "/" + file;
    if (exists && S_ISREG(summaryInfo.st_mode) && wholeTemporaryLength(name) > NAME_MAX)
        return given + ": the name is too long for the temporary file beside it";
    if (!exists && wholeTemporaryLength(name) > NAME_MAX)
        return given + ": the name is too long for the temporary file beside it";
    return clash;
}

}  // namespace

namespace {

// The points of the settings' data target, loaded as the run loads them
// (once: the load is kept); none for any other target.
const problems::DataTarget* dataTargetOf(const Settings& s) {
    std::string error;
    const auto problem = problems::loadProblem(s.target, s.holdout, s.seed, parseDecimal, error);
    return problem && problem->data ? &*problem->data : nullptr;
}

// What the run's memory is for: the structure, and the states of a rule
// program and the points of a data target where it has them.
std::string memorySubject(const Settings& s) {
    std::string subject = "--structure '" + structureText(s.structure) + "'";
    if (s.ruleProgram != nullptr && s.ruleProgram->stateCount() > 0)
        subject += " with the " + std::to_string(s.ruleProgram->stateCount()) + " states of --rule 'file:" +
                   s.rule_file + "'";
    if (const problems::DataTarget* data = dataTargetOf(s))
        subject += " with the " + std::to_string(data->pointCount()) + " points of --target '" + s.target + "'";
    return subject;
}

}  // namespace

double runMemoryBytes(const Settings& s) {
    std::string error;
    const auto problem = problems::loadProblem(s.target, s.holdout, s.seed, parseDecimal, error);
    const language::Program* formula = problem ? problem->formula.get() : nullptr;
    double bytes = ensembleMemoryBytes(s.networks, s.structure, s.ruleProgram.get(), formula);
    if (const problems::DataTarget* data = dataTargetOf(s)) bytes += data->memoryBytes();
    return bytes;
}

bool checkRunSettings(const Settings& s, std::ostream& err, const std::string& config) {
    std::string problem = pathProblem(s, config);
    const double needed = runMemoryBytes(s);
    const std::uint64_t limit = maxMemoryBytes(s);
    if (problem.empty() && needed > static_cast<double>(limit))
        problem = memorySubject(s) + " needs about " + bytesText(needed) + " of memory, more than --max-memory " +
                  bytesText(static_cast<double>(limit)) + " allows";
    if (problem.empty()) return true;
    err << "ffnn: " << problem << " (ffnn --help lists the options)" << std::endl;
    return false;
}

// ---------------------------------------------------------------------------
// The run

namespace {

#ifdef FFNN_TEST_HOOKS
// Test builds only: with FFNN_TEST_HOLD_BEFORE_PUBLISH=FILE the run creates
// FILE once its three files are complete and waits until FILE is removed
// (at most a minute), so that a test can act on the temporaries then.
void holdBeforePublish() {
    const char* hold = std::getenv("FFNN_TEST_HOLD_BEFORE_PUBLISH");
    if (hold == nullptr || *hold == '\0') return;
    std::ofstream(hold) << "held\n";
    struct stat info;
    for (int i = 0; i < 60000 && stat(hold, &info) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
#else
void holdBeforePublish() {}
#endif

// The weight file of a warm start, read once through one descriptor after
// the folder is locked and recovered (a recovery may have put an earlier
// file back at its name) and checked on that read, as the settings check
// checked it: a regular file whose structure is the run's and whose dump
// is whole and finite. Returns the exit status of a failure (reported), or 0.
int readInitWeights(const std::string& path, std::string& text) {
    const std::string given = "--init-weights '" + path + "'";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reportError("read", path, errno);
        return 1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        std::cerr << "ffnn: " << given << ": cannot read it: not a regular file (ffnn --help lists the options)"
                  << std::endl;
        return 2;
    }
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            reportError("read", path, error);
            return 1;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    std::istringstream in(text);
    const std::string label = texts::headerUnits;
    std::string problem;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, label.size(), label) != 0) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string found = line.substr(label.size());
        if (found != structureText(structure))
            problem = "its network structure is '" + found + "', the run's (--structure) " + structureText(structure);
        break;
    }
    if (problem.empty()) {
        in.clear();
        in.seekg(0);
        problem = dump::checkWeightFile(in, structure.data(), static_cast<int>(structure.size()), label, parseDecimal);
    }
    if (problem.empty()) return 0;
    std::cerr << "ffnn: " << given << " is not accepted: " << problem << " (ffnn --help lists the options)"
              << std::endl;
    return 2;
}

int run(const Settings& settings, bool reportFiles) {
    std::string problem;
    applySettings(settings, &problem);
    if (!targetProblem) {
        std::cerr << "ffnn: " << problem << " (ffnn --help lists the options)" << std::endl;
        return 2;
    }
    texts::consoleUtf8 = settings.console_encoding == "utf-8";
    const std::string header = parameterHeader();
    const std::string base = baseName();
    // The files are written under temporary names and published together
    // at the end; a run that stops early leaves the folder as it found it.
    OutputFolder folder(settings.output);
    OutputFile& table = folder.add(base + ".txt");
    OutputFile& epochLog = folder.add(base + "_epoch.txt");
    OutputFile& weights = folder.add(base + "_weight.txt");
    const std::time_t started = std::time(nullptr);
    if (!folder.lock()) return 1;
    std::string weightText;
    if (!initWeights.empty())
        if (const int status = readInitWeights(initWeights, weightText)) return status;
    for (OutputFile* file : {&table, &epochLog, &weights})
        if (!file->open() || !file->write(header)) return 1;
    // A stream beside the published files, created before the first stage.
    EventLog events;
    if (!settings.events.empty() && !events.open(settings.events)) {
        reportError("create", settings.events, errno);
        return 1;
    }
    Console console;

    const std::clock_t start = std::clock();
    const auto wallStart = std::chrono::steady_clock::now();
    FFNNs ensemble(networks, layerCount, structure.data());
    ensemble.printProgress = !settings.quiet;
    handSettingsTo(ensemble);
    ensemble.useRuleProgram(runRuleProgram);
    ensemble.useEtaSchedule(runEtaSchedule);
    ensemble.useTargetFormula(targetKind == problems::Kind::formula ? targetProblem->formula : nullptr);
    ensemble.totalUpdates = static_cast<double>(stages) * delta_iterations;
    // A warm start: the file's weights (read and checked once the folder
    // was locked) replace the drawn ones in every network; the rules'
    // histories stay 0.
    if (!initWeights.empty()) {
        std::istringstream in(weightText);
        ensemble.readDumpNetwork(in);
        ensemble.loadNetwork();
    }
    const auto ensembleBuilt = std::chrono::steady_clock::now();
    // The network that measures the held-out loss of the kept best weights.
    const bool heldOut = targetData != nullptr && !targetData->holdoutX.empty();
    FFNN probe;
    if (heldOut) probe.init(layerCount, structure.data());

    const bool logHeaderWritten =
        epochLog.line("####################") && epochLog.line(texts::epochAxisX) &&
        epochLog.line(texts::epochAxisY) && epochLog.line("#showLines: false false false false false") &&
        epochLog.line("#showMarkers: true true true true true") && epochLog.line("#set logscale y") &&
        epochLog.line("#xrange:0 ", static_cast<long long>(stages) * delta_iterations, ' ',
                      static_cast<long long>(std::max(1, stages / 10)) * delta_iterations);
    if (!logHeaderWritten) return 1;

    StatusLine statusLine(stages);
    // Diverged: no stage's best loss was ever finite, or the last one's is not.
    // The best loss after every stage; none while no stage's loss was finite.
    std::vector<std::optional<double>> stageBest;
    bool anyFinite = false;
    for (int s = 0; s <= stages; s++) {
        const long long epochs = static_cast<long long>(s) * delta_iterations;
        ensemble.iterations = s == 0 ? 0 : delta_iterations;
        ensemble.stage = s;
        ensemble.learnNetworks();
        if (copyHalf == "on") ensemble.updateLowerToHigher();
        const double* loss = ensemble.lossValue.get();
        const int* rank = ensemble.ranking.get();
        // A NaN ranks last, so rank 0 is finite when any network's loss is.
        if (!epochLog.line(epochs, ' ', loss[rank[0]], ' ', loss[rank[1]], ' ', loss[rank[2]], ' ', loss[rank[3]],
                           ' ', loss[rank[4]]))
            return 1;
        anyFinite = anyFinite || std::isfinite(loss[rank[0]]);
        stageBest.push_back(anyFinite ? std::optional<double>(ensemble.bestLossValue) : std::nullopt);
        if (!settings.events.empty()) {
            const std::chrono::duration<double> sinceBuilt = std::chrono::steady_clock::now() - ensembleBuilt;
            StageEvent e;
            e.stage = s;
            e.epochs = epochs;
            e.losses.assign({loss[rank[0]], loss[rank[1]], loss[rank[2]], loss[rank[3]], loss[rank[4]]});
            e.bestLoss = stageBest.back();
            if (heldOut) e.holdoutLoss = holdoutLoss(ensemble, probe);
            e.wallSeconds = sinceBuilt.count();
            if (!events.write(e)) {
                reportError("write", settings.events, errno);
                return 1;
            }
        }
        if (!settings.quiet) console.line("t = ", epochs);
        statusLine.stage(s, epochs, anyFinite, ensemble.bestLossValue);
    }
    statusLine.finish();
    if (!epochLog.finish()) return 1;
    if (!events.close()) {
        reportError("write", settings.events, errno);
        return 1;
    }

    const bool tableHeaderWritten =
        table.line("####################") && table.line("#x:x") && table.line("#y:f(x)") &&
        table.line("#showLines: true false true false true false") &&
        table.line("#showMarkers: false true false true false true") && table.line("#xrange:0 1 0.1");
    if (!tableHeaderWritten) return 1;

    const int last = layerCount - 1;
    std::unique_ptr<double[]> in(new double[static_cast<size_t>(structure[0])]());
    std::unique_ptr<double[]> out(new double[static_cast<size_t>(structure[last])]());
    double tableLoss = 0;
    for (int k = 0; k <= 100; k++) {
        const double x = tablePoint(k);
        in[0] = x;
        ensemble.calculateByBestNeuralNetwork(in.get(), out.get());
        const double y = out[0];
        if (!table.line(x, ' ', f(x), ' ', y)) return 1;
        const double d = f(x) - y;
        tableLoss += (d * d) * 0.5 / 100;
    }
    if (!table.finish()) return 1;

    const std::clock_t end = std::clock();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;
    console.line(FFNN_CONSOLE_TEXT(computationTime), static_cast<long long>(end - start), "  Loss=", tableLoss);
    console.line("finish");

    errno = 0;
    ensemble.dumpNetwork(weights.stream);
    if (!weights.check() || !weights.finish()) return 1;
    holdBeforePublish();
    if (!folder.publish()) return 1;
    // The console is the run's record too: a failed write to it fails the run.
    if (!console.finish()) return 1;

    const double lastBest = ensemble.lossValue[ensemble.ranking[0]];
    const bool diverged = !anyFinite || !std::isfinite(lastBest);
    if (diverged) {
        std::cerr << "ffnn: the run diverged: ";
        if (!anyFinite) std::cerr << "no stage's loss was finite";
        else std::cerr << "the last stage's best loss is " << lastBest;
        std::cerr << " (the files record it as it happened)" << std::endl;
    }

    if (!settings.summary.empty()) {
        RunSummary summary;
        summary.settings = settings;
        summary.bestLoss = anyFinite ? ensemble.bestLossValue : std::nan("");
        summary.diverged = diverged;
        summary.tableLoss = tableLoss;
        if (heldOut) summary.holdoutLoss = holdoutLoss(ensemble, probe);
        for (int j = 0; j < 5; j++) summary.lastStageLosses.push_back(ensemble.lossValue[ensemble.ranking[j]]);
        summary.wallSeconds = wall.count();
        summary.clockTicks = static_cast<long long>(end - start);
        summary.threads = ensemble.threadsUsed;
        summary.files = {table.path, epochLog.path, weights.path};
        summary.stageBestLosses = stageBest;
        summary.host = hostName();
        summary.started = utcTimestamp(started);
        // Written once the three files are published (standard output
        // after the console).
        if (!writeTo(settings.summary, runSummaryJson(summary) + '\n')) return 1;
    }
    if (reportFiles) {
        std::cerr << "ffnn: wrote " << table.path << ", " << epochLog.path << " and " << weights.path;
        if (settings.summary == "-") std::cerr << "; summary on standard output";
        else if (!settings.summary.empty()) std::cerr << "; summary " << settings.summary;
        std::cerr << std::endl;
    }

    // The exit status the user types; 0 for a word or for input that ends first.
    if (isatty(0)) std::cerr << "ffnn: enter the exit status (an integer) and press Enter: " << std::flush;
    int status = 0;
    std::cin >> status;
    return status;
}

}  // namespace

int runExperiment(const Settings& settings, bool reportFiles) {
    // The folder is left as it was: the temporary files go as the run unwinds.
    try {
        return run(settings, reportFiles);
    } catch (const std::bad_alloc&) {
        std::cerr << "ffnn: out of memory: the run cannot allocate its buffers (" << memorySubject(settings)
                  << ", about " << bytesText(runMemoryBytes(settings))
                  << "); no file is published" << std::endl;
        return 1;
    }
}
