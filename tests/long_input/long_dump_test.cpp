// The dump reader on texts longer than any counter of lines: 2^31 + 2
// empty lines in the weight section. Each empty line moves the reader to
// the next weight layer; a counter that wrapped round would turn into a
// negative layer index and the next row would be stored outside bestW.
// The text comes from a stream buffer that makes it up as it is read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <streambuf>
#include <string>

#include "ensemble/FFNNs.h"

namespace {

// head, then `count` newlines, then tail.
class NewlinesBuffer : public std::streambuf {
public:
    NewlinesBuffer(std::string head, long long count, std::string tail)
        : head_(std::move(head)), tail_(std::move(tail)), left_(count) {
        std::memset(block_, '\n', sizeof block_);
        setg(&head_[0], &head_[0], &head_[0] + head_.size());
    }

protected:
    int_type underflow() override {
        if (left_ > 0) {
            const long long n = left_ < static_cast<long long>(sizeof block_) ? left_ : sizeof block_;
            left_ -= n;
            setg(block_, block_, block_ + n);
        } else if (!tailGiven_) {
            tailGiven_ = true;
            setg(&tail_[0], &tail_[0], &tail_[0] + tail_.size());
        } else {
            return traits_type::eof();
        }
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string head_, tail_;
    long long left_;
    bool tailGiven_ = false;
    char block_[1 << 16];
};

TEST(DumpReaderLongInput, MoreEmptyWeightLinesThanAnIntCountsStoreNothingAfterThem) {
    const int structure[] = {1, 10, 1};
    FFNNs ensemble(1, 3, structure);
    const long long count = (1LL << 31) + 2;
    NewlinesBuffer text("#W\n", count, "7\n#B\n8\n");
    std::ifstream in;
    in.std::ios::rdbuf(&text);
    ensemble.readDumpNetwork(in);

    // Past the last weight layer the row is dropped; the bias line is read.
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < structure[l + 1]; i++)
            for (int k = 0; k < structure[l]; k++) EXPECT_EQ(ensemble.bestW[l][i][k], 0.0) << l << i << k;
    EXPECT_EQ(ensemble.bestB[0][0][0], 8.0);
}

}  // namespace
