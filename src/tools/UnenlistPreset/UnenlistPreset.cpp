// UnenlistPreset <stream type>: deletes the whole parameter store of the user
// who runs it (every stored parameter, preset and registered default preset).
// The stream type is required but not used. Always ends with 0; a store that
// could not be deleted shows only in the log.
#include <string>

#include "MyOutputDebug.h"
#include "defaults.h"

namespace {

constexpr const char* kParameterStore = "group.Kelto.Quor.Defaults";

// Like the platform's defaults tool: a suite that holds nothing is not there
// to delete. Emptying keeps the store file, so that processes that have it
// open go on with an empty store instead of writing into a removed file.
bool deleteParameterStore() {
  namespace defaults = kelto::host::defaults;
  defaults::Suite suite{std::string(kParameterStore)};
  if (!suite.existsOnDisk()) return false;
  const auto keys = suite.keys();
  if (!keys || keys->empty()) return false;
  return defaults::Suite::deleteSuite(kParameterStore).ok();
}

}  // namespace

int main(int argc, char** /*argv*/) {
  if (argc < 2) {
    MyOutputDebug("Must Specify RenderType e.g. APORenderC");
    return 0;
  }
  if (deleteParameterStore())
    MyOutputDebug("UnenlistPreset: Deleted preset successfully!\n");
  else
    MyOutputDebug("UnenlistPreset: Could not delete preset!\n");
  return 0;
}
