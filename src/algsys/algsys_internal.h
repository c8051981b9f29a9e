// Shared between the platform layer's sources; not part of the public interface.
#pragma once

#include <string>

#include "paths.h"

namespace kelto::algsys {

// The POSIX semaphore name for one of the system's object names.
std::string semaphoreName(const std::string& systemName);

}  // namespace kelto::algsys
