// libQuorAudioAPO.so is the effect-chain library (kelto_dsp_chain) linked
// whole; its exported names are chosen by QuorAudioAPO.map. This file only
// gives the shared-library target a source of its own.
#include "AlgFx.h"
#include "MyFXWrapper.h"
#include "QAAPO.h"
