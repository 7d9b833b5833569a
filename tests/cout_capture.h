// Sends std::cout into a string for the capture's lifetime, so tests can
// check the exact bytes the code writes to standard output.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

class CoutCapture {
public:
    CoutCapture() : saved_(std::cout.rdbuf(captured_.rdbuf())) {}
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    ~CoutCapture() { std::cout.rdbuf(saved_); }
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* saved_;
};
