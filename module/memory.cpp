#include "module/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune {
namespace {

constexpr double unlimited = std::numeric_limits<double>::infinity();

// The first whole number in a file, or NaN when there is none (a missing file, or cgroup
// v2's "max").
double read_number(const std::string& path) {
    std::ifstream file(path);
    unsigned long long value;
    if (file >> value) return static_cast<double>(value);
    return std::nan("");
}

// The value of `key` in a file of "key value" lines (memory.stat), or 0 when absent.
double read_stat(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    std::string name;
    unsigned long long value;
    while (file >> name >> value) {
        if (name == key) return static_cast<double>(value);
    }
    return 0.0;
}

double meminfo_available(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string key;
        double kib;
        if (fields >> key >> kib && key == "MemAvailable:") return kib * 1024.0;
    }
    return unlimited;
}

double rlimit_bytes(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
    return static_cast<double>(limit.rlim_cur);
}

// Whether `name` is one of the comma-separated items of `list`.
bool listed(const std::string& list, const std::string& name) {
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        if (item == name) return true;
    }
    return false;
}

bool octal_digit(char c, char highest) { return c >= '0' && c <= highest; }

// mountinfo writes space, tab, newline and backslash in paths as octal escapes (\040).
std::string unescape(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal_digit(field[i + 1], '3') &&
            octal_digit(field[i + 2], '7') && octal_digit(field[i + 3], '7')) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// One mounted cgroup hierarchy that carries memory limits.
struct CgroupMount {
    bool version_2;
    std::string root;         // the cgroup that the mount shows at its top
    std::string mount_point;
};

std::vector<CgroupMount> memory_mounts(const std::string& mountinfo) {
    std::vector<CgroupMount> mounts;
    std::ifstream file(mountinfo);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream stream(line);
        std::vector<std::string> fields;
        for (std::string field; stream >> field;) fields.push_back(field);
        // id, parent, device, root, mount point, options, optional fields..., "-",
        // file system type, source, super options
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 3 >= fields.size()) continue;
        const std::string& type = fields[dash + 1];
        if (type == "cgroup2" || (type == "cgroup" && listed(fields[dash + 3], "memory"))) {
            mounts.push_back({type == "cgroup2", unescape(fields[3]), unescape(fields[4])});
        }
    }
    return mounts;
}

// Where cgroup `path` lies below the top of a mount that shows cgroup `root` there: ""
// for the top itself, "/a/b" below it. The top too when the cgroup lies outside what the
// mount shows.
std::string below_mount(const CgroupMount& mount, const std::string& path) {
    if (mount.root == "/") return path == "/" ? "" : path;
    if (path.compare(0, mount.root.size() + 1, mount.root + "/") == 0) {
        return path.substr(mount.root.size());
    }
    return "";
}

// Room under the limit of one cgroup: its limit less what it uses, where page cache that
// the kernel drops first (inactive files) does not count as used. Reading costs some
// microseconds a file, so what cannot make the room smaller than `smallest` is not read.
double cgroup_room(const std::string& directory, bool version_2, double smallest) {
    const double limit =
        read_number(directory + (version_2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (std::isnan(limit) || !(limit < smallest)) return unlimited;
    const double usage =
        read_number(directory + (version_2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (std::isnan(usage) || !(limit - usage < smallest)) return unlimited;
    const double reclaimable =
        read_stat(directory + "/memory.stat", version_2 ? "inactive_file" : "total_inactive_file");
    return limit - (usage - std::fmin(reclaimable, usage));
}

void take_smaller(MemoryRoom& room, double bytes, const std::string& limit) {
    if (bytes < room.bytes) room = {bytes, limit};
}

// The limits of the process's memory cgroups and of their ancestors up to the top of the
// mount: the kernel enforces every one of them.
void take_cgroup_limits(MemoryRoom& room, const MemorySources& sources) {
    const std::vector<CgroupMount> mounts = memory_mounts(sources.mountinfo);
    std::ifstream file(sources.cgroups);
    std::string line;
    while (std::getline(file, line)) {
        // hierarchy id : controllers : path, where cgroup v2's line reads "0::path"
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        const bool version_2 = controllers.empty() && line.compare(0, first, "0") == 0;
        if (!version_2 && !listed(controllers, "memory")) continue;
        for (const CgroupMount& mount : mounts) {
            if (mount.version_2 != version_2) continue;
            const std::string top = mount.root == "/" ? "" : mount.root;
            for (std::string below = below_mount(mount, path);;) {
                const std::string name = top + below;
                const std::string limit = std::string("the memory limit of cgroup ") +
                                          (version_2 ? "v2 " : "v1 ") + (name.empty() ? "/" : name);
                take_smaller(room, cgroup_room(mount.mount_point + below, version_2, room.bytes),
                             limit);
                if (below.empty()) break;
                below.erase(below.rfind('/'));
            }
            break;
        }
    }
}

}  // namespace

MemorySources own_memory_sources() {
    return {"/proc/meminfo",
            "/proc/self/cgroup",
            "/proc/self/mountinfo",
            "/proc/self/statm",
            static_cast<double>(sysconf(_SC_PAGESIZE)),
            rlimit_bytes(RLIMIT_AS),
            rlimit_bytes(RLIMIT_DATA)};
}

MemoryRoom memory_room(const MemorySources& sources) {
    MemoryRoom room{unlimited, "no limit"};
    take_smaller(room, meminfo_available(sources.meminfo), "the memory available on this machine");
    if (sources.address_space_limit < unlimited || sources.data_limit < unlimited) {
        // size resident shared text lib data dirty, in pages; data includes the stacks
        std::ifstream statm(sources.statm);
        double size;
        double resident;
        double shared;
        double text;
        double library;
        double data;
        if (statm >> size >> resident >> shared >> text >> library >> data) {
            take_smaller(room, sources.address_space_limit - size * sources.page_size,
                         "the address-space limit of this process (RLIMIT_AS)");
            take_smaller(room, sources.data_limit - data * sources.page_size,
                         "the data-size limit of this process (RLIMIT_DATA)");
        }
    }
    take_cgroup_limits(room, sources);
    return room;
}

}  // namespace kestrune
