#include "platform/restart/restart_steps.h"

#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv::platform {

namespace {

// The start of the main program's executable segment.
int findMainImage(struct dl_phdr_info *info, size_t, void *data)
{
    // The first object the loader lists is the program itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X)) {
            *static_cast<std::uintptr_t *>(data) = info->dlpi_addr + header.p_vaddr;
            break;
        }
    }
    return 1;
}

} // namespace

std::optional<MacExecutableVnodeIdentity> MacExecutableVnodeIdentity::regionIdentity(pid_t pid, std::uintptr_t address)
{
    // Each line: start-end perms offset major:minor inode path
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char perms[8] = {};
        unsigned long long offset = 0;
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long inode = 0;
        int pathStart = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, perms, &offset, &major, &minor,
                        &inode, &pathStart) < 7) {
            continue;
        }
        if (address < start || address >= end) {
            continue;
        }
        // Only a file-backed, executable region counts.
        const bool fileBacked = inode != 0 && pathStart > 0 && line.size() > static_cast<size_t>(pathStart)
            && line[static_cast<size_t>(pathStart)] == '/';
        if (std::strlen(perms) < 3 || perms[2] != 'x' || !fileBacked) {
            return std::nullopt;
        }
        return MacExecutableVnodeIdentity{makedev(major, minor), inode, 0};
    }
    return std::nullopt;
}

std::optional<MacExecutableVnodeIdentity> MacExecutableVnodeIdentity::pathIdentity(const std::string &path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return MacExecutableVnodeIdentity{status.st_dev, status.st_ino, 0};
}

std::optional<MacExecutableVnodeIdentity> MacExecutableVnodeIdentity::running()
{
    std::uintptr_t address = 0;
    dl_iterate_phdr(findMainImage, &address);
    if (address == 0) {
        return std::nullopt;
    }
    return regionIdentity(::getpid(), address);
}

} // namespace qv::platform
