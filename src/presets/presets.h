// Public header of the preset model: presets, preset sets with their readers
// and writers, the product, mode and name helpers, the services the shell
// library installs, and the preset rule checks.
#pragma once

#include "preset.h"
#include "preset_helpers.h"
#include "preset_report_rules.h"
#include "preset_set.h"
#include "preset_shell_services.h"
#include "preset_validation.h"
