// The experiment program: trains the ensemble, writes its three files under
// "output" and returns the integer typed at the end. It takes no arguments;
// every setting is compiled in (Experiment.cpp).
#include "Experiment.h"
#include "OutputFiles.h"

int main() {
    guardStandardStreams();
    return runExperiment();
}
