// Public header of the preset model: presets, preset sets with their RTMX and
// BPAM readers and writers, and the product, mode and name helpers.
#pragma once

#include "preset.h"
#include "preset_helpers.h"
#include "preset_set.h"
