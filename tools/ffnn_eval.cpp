// ffnn_eval: evaluates a saved weight file (the parameter header followed by
// the network dump, as the experiment writes it) with the network structure
// and input range of the run that wrote it, as its header records them.
//
//   ffnn_eval WEIGHT_FILE          the function table: x, f(x), output at the
//                                  run's 101 points
//   ffnn_eval WEIGHT_FILE X...     the same three columns for each given X
//
// The file is checked before it is used: its "##ユニット数：" header line
// must name a structure of one input and one output, and it must hold a
// complete "#W" and "#B" dump of finite numbers for it. The "##x_min：" and
// "##x_max：" lines, which a run writes when its range is not the built one,
// give the range of the 101 points; without them it is this build's. The
// "##target：" line, which a run writes when its target is not the
// parabola, names the f of the second column (a built-in name, a formula,
// or a data file, read from the working folder and interpolated as the
// run's table does); without it f is the parabola.
// Only a line that begins with '#' is a comment; every other line of the dump
// holds exactly the numbers its row needs. Anything else is reported on
// standard error with a non-zero exit status; the table is printed only for
// weights that were all read and when every value in it is finite.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/Texts.h"
#include "ensemble/DumpFormat.h"
#include "ensemble/FFNNs.h"
#include "run/Experiment.h"
#include "settings/Settings.h"

namespace {

const char* const programName = "ffnn_eval";

// Prints the usage on out and returns the exit status that goes with it.
int usage(std::ostream& out, int status) {
    out << "usage: " << programName << " WEIGHT_FILE [X...]\n"
              << "  prints x, f(x) and the network's output, one line per point: the 101 points\n"
              << "  of the experiment's range, or each X given\n";
    return status;
}

// Reports a problem with the weight file and returns the exit status.
int fileError(const std::string& path, const std::string& what) {
    std::cerr << programName << ": " << path << ": " << what << std::endl;
    return 1;
}

// The structure and the input range from the header (the lines before "#W")
// into s; returns what is wrong, or an empty string.
std::string readHeader(std::istream& in, Settings& s) {
    const std::string unitsLabel = texts::headerUnits, xMinLabel = headerLabel("x_min"),
                      xMaxLabel = headerLabel("x_max"), targetLabel = headerLabel("target");
    bool sawStructure = false;
    s.target = targetName(Target::parabola);
    std::string line;
    while (std::getline(in, line) && dump::classifyLine(line) != dump::Line::weightsMarker) {
        auto value = [&](const std::string& label) { return line.substr(label.size()); };
        if (!sawStructure && line.compare(0, unitsLabel.size(), unitsLabel) == 0) {
            const auto units = parseStructure(value(unitsLabel));
            if (!units)
                return "the header's network structure " + value(unitsLabel) +
                       " is not one input, hidden layers and one output";
            s.structure = *units;
            sawStructure = true;
        } else if (line.compare(0, xMinLabel.size(), xMinLabel) == 0 ||
                   line.compare(0, xMaxLabel.size(), xMaxLabel) == 0) {
            const bool isMin = line.compare(0, xMinLabel.size(), xMinLabel) == 0;
            const std::string text = value(isMin ? xMinLabel : xMaxLabel);
            std::vector<double> number;
            if (!dump::parseNumbers(text, number, parseDecimal).empty() || number.size() != 1)
                return std::string("the header's ") + (isMin ? "x_min" : "x_max") + " '" + text + "' is not a number";
            (isMin ? s.x_min : s.x_max) = number[0];
        } else if (line.compare(0, targetLabel.size(), targetLabel) == 0) {
            // A built-in name, a formula or a data file (read from the working folder).
            std::string target = value(targetLabel);
            if (!target.empty() && target.back() == '\r') target.pop_back();
            std::string problem;
            if (!problems::loadProblem(target, 0, 0, parseDecimal, problem))
                return "the header's target '" + target + "' is not accepted: " + problem;
            s.target = target;
        }
    }
    if (in.bad()) return "read error";
    if (!sawStructure) return "no structure line (\"##ユニット数：\" in Shift_JIS) in the header";
    if (!(s.x_min < s.x_max)) return "the header's input range is empty (x_min is not below x_max)";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
        return usage(std::cout, 0);
    if (argc < 2) return usage(std::cerr, 2);
    const std::string path = argv[1];

    std::vector<double> points;
    for (int a = 2; a < argc; a++) {
        const std::optional<double> x = parseDecimal(argv[a]);
        if (!x) {
            std::cerr << programName << ": '" << argv[a] << "' is not a number" << std::endl;
            return usage(std::cerr, 2);
        }
        points.push_back(*x);
    }

    struct stat info;
    if (stat(path.c_str(), &info) != 0) return fileError(path, std::string("cannot open: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return fileError(path, "not a regular file");
    errno = 0;
    std::ifstream check(path);
    if (!check.is_open()) return fileError(path, std::string("cannot open: ") + std::strerror(errno));
    Settings settings = builtSettings();
    const std::string headerProblem = readHeader(check, settings);
    if (!headerProblem.empty()) return fileError(path, headerProblem);
    applySettings(settings);
    check.clear();
    check.seekg(0);
    const std::string problem = dump::checkWeightFile(check, structure.data(), layerCount, texts::headerUnits, parseDecimal);
    if (!problem.empty()) return fileError(path, problem + " (the header's network structure is " + structureText() + ")");
    check.close();
    if (points.empty())
        for (int k = 0; k <= 100; k++) points.push_back(tablePoint(k));

    std::ifstream in(path);
    if (!in.is_open()) return fileError(path, "cannot open it again");
    FFNNs ensemble(1, layerCount, structure.data());
    ensemble.readDumpNetwork(in);
    ensemble.loadNetwork();

    FFNN& net = ensemble.networks[0];
    double input[1];
    double output[1];
    // Every line is computed before the first is printed: a value that is
    // not finite (a range too wide, weights that overflow) prints nothing.
    std::ostringstream table;
    for (const double x : points) {
        input[0] = x;
        net.calculateNeuralNetwork(input, output);
        if (!std::isfinite(x) || !std::isfinite(f(x)) || !std::isfinite(output[0])) {
            std::ostringstream what;
            what << "the point x = " << x << " gives f(x) = " << f(x) << " and the output " << output[0]
                 << ", which are not all finite (the header's range is " << x_min << " to " << x_max << ")";
            return fileError(path, what.str());
        }
        table << x << ' ' << f(x) << ' ' << output[0] << '\n';
    }
    std::cout << table.str() << std::flush;
    return std::cout ? 0 : 1;
}
