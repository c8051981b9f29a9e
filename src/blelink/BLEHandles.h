// The live handles of the C interface. A handle is the address of its
// controller; the table keeps the controller alive until BLEUninitialize and
// lets a stale or foreign handle be refused instead of dereferenced.
// Callable from any thread.
#pragma once

#include "IMUController.h"

#include <memory>

namespace blelink {

// The controller of a live handle, or null.
std::shared_ptr<IMUController> controllerForHandle(void* handle);

}  // namespace blelink
