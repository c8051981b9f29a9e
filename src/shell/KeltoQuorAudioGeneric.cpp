#include "KeltoQuorAudioGeneric.h"

// Out of line so that the interface's vtable lives in one object file.
CKeltoQuorAudioGeneric::~CKeltoQuorAudioGeneric() = default;
