// The random variates of one trajectory: the uniform source and the distributions built on
// it. Nothing here knows about Python, NumPy or threads.
#pragma once

#include "random/poisson_sampler.hpp"
#include "random/standard_normal.hpp"
#include "random/uniform_source.hpp"
