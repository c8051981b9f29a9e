@0xf3159f7555ab72e6;
# Wire form of the remote-control interface I_KeltoLoop (see I_KeltoLoop.h).
#
# The method ordinals are the method ids that clients and the service agree on:
# never reorder, renumber or remove a method; add new ones at the end only.

$import "/capnp/c++.capnp".namespace("kelto::wire");

struct KeltoVirtualDriverSettings {
  device @0 :Text;          # real output device the service plays to, UTF-8
  bufferSize @1 :UInt16;    # playback buffer size in frames
  mute @2 :Bool;
  recordToFile @3 :Bool;
}

interface KeltoLoop {
  getListOfRenderDevices @0 () -> (devices :List(Text));
  setRenderDevice @1 (name :Text) -> (result :Int32);
  getCurrentSettings @2 () -> (settings :KeltoVirtualDriverSettings);
  setBufferSize @3 (frames :UInt16) -> (result :Int32);
  setMute @4 (mute :Bool) -> (result :Int32);
  setRecordToFile @5 (record :Bool) -> (result :Int32);
  # unreadable: the output device has no jack the service can read (or the
  # device is gone); inserted is false then. A service that predates the
  # field never sets it, so its answer reads as before.
  isJackInserted @6 () -> (inserted :Bool, unreadable :Bool);
  isPlaybackStarted @7 () -> (started :Bool);
  setBypassAPOProcessing @8 (bypass :Bool) -> (result :Int32);
  getDefaultDevice @9 () -> (name :Text);
  setKeltoDefaultDevice @10 () -> (replaced :Text);
  getAudioCycleCPUUsage @11 () -> (percent :Int32);
}
