// libFuzzer harness of FFNNs::readDumpNetwork.
//
// Each input is the text of a weight file. It is read into the best weights
// of ensembles of three structures (1-10-1, 2-3-4-1 and a single layer of
// three units, which has no weight layer), and for each one the harness
// aborts unless
//   - the reader kept every member other than bestW and bestB as it was and
//     bestW and bestB kept their shapes, and
//   - the dump of the state read is a fixed point: dumped, read back into a
//     fresh ensemble and dumped again, it gives the same text, and so does
//     a second round (values are written with six significant digits, and a
//     value so written reads back to one that writes the same).
//
// The reader takes an std::ifstream, so the input bytes go through a real
// file: an anonymous in-memory file (memfd) opened by its /proc/self/fd
// path. The round trips, whose texts the harness writes itself, go through
// file streams whose buffer is replaced by a string buffer, which keeps
// them free of system calls.
//
//   dump_reader_fuzz -max_total_time=60 CORPUS_DIR   (see docs/development.md)
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ensemble/FFNNs.h"
#include "network/Matrix.h"

namespace {

[[noreturn]] void fail(const char* what, const std::vector<int>& structure) {
    std::fprintf(stderr, "dump_reader_fuzz: %s (structure", what);
    for (std::size_t l = 0; l < structure.size(); l++) std::fprintf(stderr, "%c%d", l == 0 ? ' ' : '-', structure[l]);
    std::fprintf(stderr, ")\n");
    std::abort();
}

// An in-memory file that is rewritten for every input.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("ffnn-dump", 0)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { close(fd_); }

    void assign(const std::uint8_t* data, std::size_t size) {
        if (ftruncate(fd_, 0) != 0) {
            std::perror("ftruncate");
            std::abort();
        }
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) {
                std::perror("pwrite");
                std::abort();
            }
            done += static_cast<std::size_t>(n);
        }
    }

    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

MemoryFile& file() {
    static MemoryFile instance;
    return instance;
}

// Reads text into e, through an std::ifstream over a string buffer.
void readText(FFNNs& e, const std::string& text) {
    std::stringbuf buffer(text, std::ios::in);
    std::ifstream in;
    in.std::ios::rdbuf(&buffer);
    e.readDumpNetwork(in);
}

// The dump of e, written through an std::ofstream over a string buffer.
std::string dumpText(FFNNs& e) {
    std::stringbuf buffer(std::ios::out);
    std::ofstream out;
    out.std::ios::rdbuf(&buffer);
    e.dumpNetwork(out);
    return buffer.str();
}

// One structure under test: the ensemble that reads the input, a fresh one
// for the round trips, and what the reader must leave alone.
class Subject {
public:
    explicit Subject(std::vector<int> structure)
        : structure_(std::move(structure)),
          layerNum_(static_cast<int>(structure_.size())),
          target_(1, layerNum_, structure_.data()),
          fresh_(1, layerNum_, structure_.data()) {
        for (int l = 0; l + 1 < layerNum_; l++) {
            initialW_.push_back(target_.networks[0].W[l]);
            initialB_.push_back(target_.networks[0].B[l]);
        }
    }

    // Reads the input that file() holds.
    void check() {
        clearBest(target_);
        {
            std::ifstream in(file().path());
            target_.readDumpNetwork(in);
        }
        checkUntouched();
        const std::string first = dumpText(target_);

        clearBest(fresh_);
        readText(fresh_, first);
        const std::string second = dumpText(fresh_);
        if (second != first) fail("dump -> read -> dump changed the text", structure_);

        clearBest(fresh_);
        readText(fresh_, second);
        if (dumpText(fresh_) != second) fail("second round trip changed the text", structure_);
    }

private:
    void clearBest(FFNNs& e) const {
        checkShapes(e);
        for (int l = 0; l + 1 < layerNum_; l++) {
            for (int i = 0; i < structure_[l + 1]; i++) {
                for (int k = 0; k < structure_[l]; k++) e.bestW[l][i][k] = 0.0;
                e.bestB[l][i][0] = 0.0;
            }
        }
    }

    void checkShapes(const FFNNs& e) const {
        if (e.layerNum != layerNum_ || e.networkNum != 1) fail("counts changed", structure_);
        for (int l = 0; l < layerNum_; l++)
            if (e.structure[l] != structure_[l]) fail("structure changed", structure_);
        for (int l = 0; l + 1 < layerNum_; l++) {
            if (e.bestW[l].rows != structure_[l + 1] || e.bestW[l].cols != structure_[l])
                fail("bestW changed its shape", structure_);
            if (e.bestB[l].rows != structure_[l + 1] || e.bestB[l].cols != 1)
                fail("bestB changed its shape", structure_);
        }
    }

    void checkUntouched() const {
        checkShapes(target_);
        if (target_.bestLossValue != 10000.0 || target_.ranking[0] != 0 || target_.lossValue[0] != 0.0)
            fail("a member other than bestW/bestB changed", structure_);
        const FFNN& net = target_.networks[0];
        for (int l = 0; l + 1 < layerNum_; l++)
            for (int i = 0; i < structure_[l + 1]; i++) {
                for (int k = 0; k < structure_[l]; k++)
                    if (net.W[l][i][k] != initialW_[l][i][k]) fail("a network's weight changed", structure_);
                if (net.B[l][i][0] != initialB_[l][i][0]) fail("a network's bias changed", structure_);
            }
    }

    std::vector<int> structure_;
    int layerNum_;
    FFNNs target_;
    FFNNs fresh_;
    std::vector<Matrix> initialW_, initialB_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Subject subjects[] = {Subject({1, 10, 1}), Subject({2, 3, 4, 1}), Subject({3})};
    file().assign(data, size);
    for (Subject& s : subjects) s.check();
    return 0;
}
