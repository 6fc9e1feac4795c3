#pragma once

#include <stdexcept>
#include <string>

namespace morlaken {

// Base of every failure the program shows to the user. The message is UTF-8 text.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace morlaken
