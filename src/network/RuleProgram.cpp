#include "network/RuleProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Sha256.h"

language::Vocabulary RuleProgram::vocabulary(const std::vector<std::string>& reserved) {
    language::Vocabulary v;
    v.elementInputs = {"g", "w", "is_bias"};
    v.uniforms = {"t", "T", "stage", "eta", "mu", "rho", "beta1", "beta2", "epsilon"};
    v.reductions = {{"norm", "g"}};
    v.ruleFunctions = true;
    v.reserved = reserved;
    v.output = "w";
    return v;
}

RuleProgram::Made RuleProgram::compile(const std::string& text, const std::string& where,
                                       const std::vector<std::string>& reserved) {
    Made made;
    language::Compiled compiled = language::compileProgram(text, vocabulary(reserved), chunk);
    if (!compiled.program) {
        made.error = language::formatError(where, text, compiled.error, false);
        while (!made.error.empty() && made.error.back() == '\n') made.error.pop_back();
        return made;
    }
    std::shared_ptr<RuleProgram> p(new RuleProgram);
    p->program_ = std::move(compiled.program);
    p->text_ = text;
    p->path_ = where;
    const size_t slash = where.find_last_of('/');
    std::string name = slash == std::string::npos ? where : where.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    p->name_ = name;
    p->sha256_ = sha256Hex(text);
    // A name cannot hold '(': the canonical text has "norm(g)" only where the reduction is read.
    p->readsNorm_ = p->program_->canonical().find("norm(g)") != std::string::npos;
    for (const language::Param& param : p->program_->params()) p->paramValues.push_back(param.defaultValue);
    made.program = std::move(p);
    return made;
}

bool RuleProgram::readsCoefficient(const char* name) const {
    const int index = program_->uniformIndex(name);
    return index >= 0 && program_->readsUniform(static_cast<std::size_t>(index));
}

RuleProgram::Made RuleProgram::load(const std::string& path, const std::vector<std::string>& reserved) {
    Made made;
    auto refuse = [&](const std::string& why) {
        made.error = path + ": cannot read it: " + why;
        return made;
    };
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return refuse("not a regular file");
    }
    // One byte past the limit is enough for the language to refuse the length.
    std::string text;
    char buffer[4096];
    while (text.size() <= language::maxProgramBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            return refuse(std::strerror(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (text.size() > language::maxProgramBytes + 1) text.resize(language::maxProgramBytes + 1);
    return compile(text, path, reserved);
}

int RuleProgram::paramIndex(const std::string& name) const {
    const std::vector<language::Param>& ps = params();
    for (size_t k = 0; k < ps.size(); k++)
        if (ps[k].name == name) return static_cast<int>(k);
    return -1;
}

void RuleProgram::fillUniforms(double* u, const RuleCoefficients& c, double t, double T, double stage,
                               double norm) const {
    u[timeUniform] = t;
    u[totalUniform] = T;
    u[stageUniform] = stage;
    u[etaUniform] = c.eta;
    u[muUniform] = c.mu;
    u[rhoUniform] = c.rho;
    u[beta1Uniform] = c.beta1;
    u[beta2Uniform] = c.beta2;
    u[epsilonUniform] = c.epsilon;
    u[normUniform] = norm;
    for (size_t k = 0; k < paramValues.size(); k++) u[firstParamUniform + k] = paramValues[k];
}

void RuleProgram::apply(double* w, const double* g, const double* isBias, double* const* states, int n,
                        const double* uniforms, language::Workspace& ws) const {
    const int count = stateCount();
    double* chunkStates[language::maxStates];
    for (int start = 0; start < n; start += static_cast<int>(chunk)) {
        const int m = std::min(static_cast<int>(chunk), n - start);
        const double* elements[3] = {g + start, w + start, isBias + start};
        for (int k = 0; k < count; k++) chunkStates[k] = states[k] + start;
        program_->evaluateChunk(static_cast<size_t>(m), elements, uniforms, chunkStates, w + start, ws);
    }
}
