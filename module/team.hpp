// The worker team of one call: how large it may be, and how it starts without the OpenMP
// run time ever ending the process.
//
// GCC's OpenMP run time calls exit() when it cannot create a thread or allocate its
// bookkeeping, and it keeps the threads of a calling thread's last team between regions.
// In a process forked after those threads were started they no longer exist, yet the run
// time would wait for them for ever. So a team is sized before its region: threads the
// run time will have to create are first created here, where a failure only makes the
// team smaller, and a forked child runs its calls on the calling thread alone.
#pragma once

#include <cstdint>

namespace kestrune {

// The processors this process may run on (its affinity mask), which is what hardware
// threads mean to a container or a batch job; at least 1.
std::uint32_t usable_processors();

// The team a call asks for: min(usable processors, n_threads, n_samples), or with
// n_threads = 0 the OpenMP run time's own default size, capped by n_samples only. 0 when
// there are no samples.
std::uint32_t requested_team(std::uint32_t n_threads, std::uint32_t n_samples);

// What a team of one call is, once it has been sized; filled in by its members.
struct TeamStart {
    std::uint32_t size;     // members asked of the run time; 1: no region, the calling thread alone
    std::uint32_t granted;  // members the run time gave, which member 0 writes in the region
};

// Sizes the team of a call that asks for `wanted` members (at least 1), on the calling
// thread, which holds the interpreter lock. A team the run time cannot start whole is made
// smaller; a process forked from one that had started worker threads gets a team of one
// and, once per process and function ("kestrune.sample", "kestrune.simulate"), a
// RuntimeWarning saying why. Raises MemoryError when even the
// run time's bookkeeping for the team cannot be allocated, and whatever a warnings filter
// makes of the warning.
TeamStart start_team(std::uint32_t wanted, const char* function = "kestrune.sample");

// Called by every member at the start of the region, before it allocates anything.
void join_team(TeamStart& team);

// Called on the calling thread once the region has ended.
void end_team(const TeamStart& team);

}  // namespace kestrune
