// SHA-256 of a byte string, as lowercase hexadecimal (64 characters): the
// content hash a run records of a rule program, so that a changed file is
// seen as a changed definition.
#pragma once

#include <string>

std::string sha256Hex(const std::string& bytes);
