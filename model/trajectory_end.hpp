// How the simulation of one trajectory ended.
#pragma once

namespace kestrune {

enum class TrajectoryEnd : unsigned char {
    completed,
    interrupted,   // the interpreter reported a pending exception; it stays pending
    abandoned,     // another worker stopped the call
    overflowed,    // the population would pass what its counts hold
};

}  // namespace kestrune
