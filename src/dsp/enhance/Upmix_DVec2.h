// The upmixer's name for the shared lane pair.
#pragma once

#include "DVec2.h"

namespace kelto::dsp::upmix {
using ::CDVec2;
}  // namespace kelto::dsp::upmix
