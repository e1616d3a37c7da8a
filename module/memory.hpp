// How much memory the process can still allocate, and which limit says so: the memory the
// machine has available, the limits of the process's memory cgroup and of its ancestors
// (cgroup v2 or v1), and the process's own address-space and data limits. Nothing here
// touches Python, so that the tests can run it on files of their own.
#pragma once

#include <string>

namespace kestrune {

struct MemoryRoom {
    double bytes;       // what can still be allocated; infinity when no limit is known
    std::string limit;  // the limit that sets it, worded for a message
};

// Where the figures come from. The files are read when memory_room runs.
struct MemorySources {
    std::string meminfo;      // /proc/meminfo: MemAvailable
    std::string cgroups;      // /proc/self/cgroup: the process's cgroup in each hierarchy
    std::string mountinfo;    // /proc/self/mountinfo: where those hierarchies are mounted
    std::string statm;        // /proc/self/statm: the process's address space and data, in pages
    double page_size;         // bytes per page of statm
    double address_space_limit;  // RLIMIT_AS in bytes; infinity when there is none
    double data_limit;           // RLIMIT_DATA in bytes; infinity when there is none
};

// The files and limits of this process.
MemorySources own_memory_sources();

// The smallest room that any of the sources leaves. A file that is missing or cannot be
// read sets no limit.
MemoryRoom memory_room(const MemorySources& sources);

}  // namespace kestrune
