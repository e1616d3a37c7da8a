#include "module/team.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <omp.h>
#include <pybind11/pybind11.h>

namespace kestrune {
namespace {

// The process that last started a team of several threads (0: none has), and for each
// function the process that has been told it runs alone. A process whose id differs from the
// first was forked after the run time's threads started. All are touched only by the thread
// that holds the interpreter lock.
pid_t team_process = 0;
struct ForkWarning {
    const char* function;
    pid_t warned_process;
};
ForkWarning fork_warnings[] = {{"kestrune.sample", 0}, {"kestrune.simulate", 0}};

// The stack size of the run time's worker threads, read from one of them (0 until a team
// has run).
std::atomic<std::size_t> worker_stack_size{0};

// A stack size as the OpenMP run time reads it from its environment variable `name`: a
// whole number and an optional unit, B, K, M or G in either case (K when none is given),
// blanks allowed around both. None when the variable is unset or its value is not of that
// form, which the run time passes over.
std::optional<std::size_t> stack_size_setting(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (*text == '\0') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text) return std::nullopt;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    unsigned shift = 10;
    if (*end != '\0') {
        switch (std::tolower(static_cast<unsigned char>(*end))) {
            case 'b': shift = 0; break;
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            default: return std::nullopt;
        }
        ++end;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        if (*end != '\0') return std::nullopt;
    }
    if (((value << shift) >> shift) != value) return std::nullopt;
    return static_cast<std::size_t>(value << shift);
}

// The stack size the run time gives the threads it creates, where its settings ask for
// one (0: the process's default). GCC's run time reads OMP_STACKSIZE, or failing that
// GOMP_STACKSIZE, once, when it is loaded, as this library is. Newer ones also read
// OMP_STACKSIZE_ALL, taken here last: a size guessed too large only makes a team
// smaller, one too small would let the run time end the process. A size that threads
// cannot be created with (0, say) leaves the default, to the run time and the probe alike.
const std::size_t configured_stack_size = [] {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE", "OMP_STACKSIZE_ALL"}) {
        if (const std::optional<std::size_t> size = stack_size_setting(name)) return *size;
    }
    return std::size_t{0};
}();

// The run time keeps one pool of worker threads per calling thread. How many threads the
// calling thread's pool holds is kept in a thread-specific value, which needs no
// allocation, reads 0 on a thread that never ran a team and dies with its thread.
struct PoolKey {
    bool made;
    pthread_key_t key;
};

const PoolKey& pool_key() {
    static const PoolKey key = [] {
        PoolKey made{false, {}};
        made.made = pthread_key_create(&made.key, nullptr) == 0;
        return made;
    }();
    return key;
}

std::uint32_t pooled_threads() {
    const PoolKey& key = pool_key();
    if (!key.made) return 0;
    const void* const value = pthread_getspecific(key.key);
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
}

void set_pooled_threads(std::uint32_t threads) {
    const PoolKey& key = pool_key();
    // A value that cannot be stored reads 0, which only costs a probe the next time.
    if (key.made) {
        (void)pthread_setspecific(key.key, reinterpret_cast<void*>(std::uintptr_t{threads}));
    }
}

// The stack size of the threads the run time will create. Before a team has shown it, the
// run time's own setting or else the process's default.
std::size_t stack_size_for_new_workers() {
    const std::size_t seen = worker_stack_size.load(std::memory_order_relaxed);
    if (seen != 0) return seen;
    if (configured_stack_size != 0) return configured_stack_size;
    pthread_attr_t defaults;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&defaults) == 0) {
        (void)pthread_attr_getstacksize(&defaults, &size);
        (void)pthread_attr_destroy(&defaults);
    }
    return size;
}

extern "C" void* wait_at_gate(void* gate) {
    auto* const mutex = static_cast<pthread_mutex_t*>(gate);
    (void)pthread_mutex_lock(mutex);
    (void)pthread_mutex_unlock(mutex);
    return nullptr;
}

// How many of `count` more threads with the given stack size the process can hold at
// once: each is created and kept waiting until all are there or one cannot be created,
// then all end. Thread limits, memory and address space are all met as the run time
// would meet them; a failure here only returns a smaller number.
std::uint32_t threads_that_can_start(std::uint32_t count, std::size_t stack_size) {
    const std::unique_ptr<pthread_t[]> threads(new (std::nothrow) pthread_t[count]);
    if (!threads) return 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    if (stack_size != 0) (void)pthread_attr_setstacksize(&attributes, stack_size);
    pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
    (void)pthread_mutex_lock(&gate);
    std::uint32_t made = 0;
    while (made < count && pthread_create(&threads[made], &attributes, wait_at_gate, &gate) == 0) {
        ++made;
    }
    (void)pthread_mutex_unlock(&gate);
    for (std::uint32_t i = 0; i < made; ++i) (void)pthread_join(threads[i], nullptr);
    (void)pthread_mutex_destroy(&gate);
    (void)pthread_attr_destroy(&attributes);
    return made;
}

// When a team starts, the run time allocates its records (some hundred bytes a member)
// and may grow its pool's table, and each new member's first use of the C++ run time's
// thread-local data allocates a little; a failure of the run time's own allocations ends
// the process. A block of ample size that can be allocated and freed now leaves that
// room in the heap.
bool room_for_team_records(std::uint32_t size) {
    // volatile: the compiler may not drop an allocation whose block goes unused.
    void* volatile room = std::malloc(std::size_t{65536} + std::size_t{size} * 1024u);
    const bool found = room != nullptr;
    std::free(room);
    return found;
}

[[noreturn]] void raise_memory_error(const char* message) {
    PyErr_SetString(PyExc_MemoryError, message);
    throw pybind11::error_already_set();
}

void warn_once_that_a_forked_child_runs_alone(pid_t process, const char* function) {
    ForkWarning* warning = &fork_warnings[0];
    for (ForkWarning& known : fork_warnings) {
        if (std::strcmp(known.function, function) == 0) warning = &known;
    }
    if (warning->warned_process == process) return;
    const std::string message =
        std::string(warning->function) +
        " runs on one thread in this process: it was forked from a "
        "process that had started OpenMP worker threads, which a forked child "
        "does not have and the OpenMP run time cannot replace. Start worker "
        "processes with the 'spawn' method (for example "
        "multiprocessing.get_context(\"spawn\")) to use all cores in each.";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
        throw pybind11::error_already_set();
    }
    warning->warned_process = process;
}

}  // namespace

std::uint32_t usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint32_t>(count);
    } else if (errno == EINVAL) {
        // The kernel's masks are wider than cpu_set_t: a machine of more than 1024 processors.
        for (std::size_t processors = 2 * CPU_SETSIZE; processors <= (std::size_t{1} << 20);
             processors *= 2) {
            cpu_set_t* const wide = CPU_ALLOC(processors);
            if (wide == nullptr) break;
            const std::size_t bytes = CPU_ALLOC_SIZE(processors);
            const bool read = sched_getaffinity(0, bytes, wide) == 0;
            const int error = errno;
            const int count = read ? CPU_COUNT_S(bytes, wide) : 0;
            CPU_FREE(wide);
            if (count > 0) return static_cast<std::uint32_t>(count);
            if (read || error != EINVAL) break;
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t requested_team(std::uint32_t n_threads, std::uint32_t n_samples) {
    const std::uint32_t bound =
        n_threads > 0 ? std::min(n_threads, usable_processors())
                      : static_cast<std::uint32_t>(std::max(1, omp_get_max_threads()));
    return std::min(bound, n_samples);
}

TeamStart start_team(std::uint32_t wanted, const char* function) {
    if (wanted <= 1) return {1, 1};
    const pid_t process = getpid();
    if (team_process != 0 && team_process != process) {
        warn_once_that_a_forked_child_runs_alone(process, function);
        return {1, 1};
    }
    std::uint32_t size = wanted;
    const std::uint32_t pooled = pooled_threads();
    if (wanted - 1 > pooled) {
        // The run time creates only the threads its pool lacks. One more than that is
        // tried, so that the team leaves a thread's worth of room, and so that a thread
        // the probe has just ended cannot be the one the run time lacks.
        const std::uint32_t lacking = wanted - 1 - pooled;
        const std::uint32_t made =
            threads_that_can_start(lacking + 1, stack_size_for_new_workers());
        size = 1 + pooled + (made > lacking ? lacking : (made > 0 ? made - 1 : 0));
    }
    if (size > 1) {
        if (!room_for_team_records(size)) {
            raise_memory_error("could not allocate the records of the OpenMP worker team");
        }
        team_process = process;
    }
    return {size, 0};
}

void join_team(TeamStart& team) {
    const int member = omp_get_thread_num();
    if (member == 0) team.granted = static_cast<std::uint32_t>(omp_get_num_threads());
    if (member == 1 && worker_stack_size.load(std::memory_order_relaxed) == 0) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            std::size_t size = 0;
            if (pthread_attr_getstacksize(&attributes, &size) == 0 && size != 0) {
                worker_stack_size.store(size, std::memory_order_relaxed);
            }
            (void)pthread_attr_destroy(&attributes);
        }
    }
}

void end_team(const TeamStart& team) {
    if (team.size > 1 && team.granted > 0) set_pooled_threads(team.granted - 1);
}

}  // namespace kestrune
