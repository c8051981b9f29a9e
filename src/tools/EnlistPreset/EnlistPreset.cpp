// EnlistPreset <stream type> <preset file>: registers a preset file as the
// default presets of a stream in the parameter store.
//
// Ends with 1 when the file was registered and 0 in every other case: too few
// arguments, no shell library, an unknown stream type, or a file that cannot
// be read or is no registrable preset file.
#include "MyOutputDebug.h"
#include "QuorAudioShellWapper.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    MyOutputDebug("Must Specify RenderType and Preset Path\nAPORenderC Full-Path");
    return 0;
  }
  const char* streamType = argv[1];
  const char* presetPath = argv[2];

  auto wrapper = CQuorAudioShellWapper::create();
  if (!wrapper) return 0;

  void* handle = wrapper->initialize(streamType, 0, nullptr);
  if (handle == nullptr) return 0;

  const bool registered = wrapper->enlistPresetFile(handle, presetPath, "", 0);
  if (registered)
    MyOutputDebug("\n\nFile: %s Registered Successfully", presetPath);
  else
    MyOutputDebug("\n\nFailed To Register File: %s", presetPath);

  wrapper->uninitialize(handle);
  wrapper.reset();
  return registered ? 1 : 0;
}
