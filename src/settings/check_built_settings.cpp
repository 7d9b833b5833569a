// Build step of every experiment library: runs the program's own checks on
// the values it was built with (the FFNN_<SETTING> cache variables) and
// fails the build, naming each variable, when a run would refuse one.
#include <iostream>

#include "settings/Settings.h"

int main() {
    const auto problems = builtSettingsProblems();
    for (const std::string& p : problems) std::cerr << "ffnn: the built default " << p << '\n';
    return problems.empty() ? 0 : 1;
}
