#pragma once

#include "core/error.h"

#include <sys/resource.h>

// The process's one descriptor budget. Desktops start programs with a soft limit of 1,024, far
// below the hard limit; a program that holds a web engine and several listeners raises it, as
// is usual, so that a flood of one listener can't starve the rest.
namespace tarnwick::core {

// The soft limit to ask for: the hard limit, but never unlimited, which the kernel refuses for
// descriptors (`ceiling` is the most a process may have open, /proc/sys/fs/nr_open).
rlim_t raised_soft_limit(const rlimit& current, rlim_t ceiling);

// Raises the soft RLIMIT_NOFILE to raised_soft_limit and gives the soft limit now in force.
Result<rlim_t> raise_descriptor_limit();

} // namespace tarnwick::core
