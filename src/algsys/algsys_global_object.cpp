// System-wide named markers: a named semaphore whose existence is the whole
// message. Two processes (or two streams) use one to agree who takes a role.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "algsys.h"
#include "algsys_internal.h"

namespace {
constexpr std::size_t kMaxCallerName = 248;  // "Global\\" + name in a 256-byte buffer
}

namespace kelto::algsys {
std::string semaphoreName(const std::string& systemName) {
  // POSIX semaphore names are "/" plus one path component.
  std::string n = kelto::host::ipcName(systemName);
  for (char& c : n)
    if (c == '/') c = '_';
  return "/" + n;
}

bool ownSemaphoreExists(const std::string& posixName, bool* foreign) {
  if (foreign) *foreign = false;
  // glibc keeps a named semaphore as the file "sem.<name>" in /dev/shm; its
  // owner and mode are the semaphore's.
  if (posixName.size() < 2 || posixName.front() != '/') return false;
  const std::string file = "/dev/shm/sem." + posixName.substr(1);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && kelto::host::isOwnPrivate(st.st_uid, st.st_mode)) return true;
  if (foreign) *foreign = true;
  const std::string why = kelto::host::notOwnPrivateMessage("semaphore \"" + posixName + "\"", st.st_uid, st.st_mode);
  ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "%s", why.c_str());
  return false;
}

}  // namespace kelto::algsys

static bool markerName(const char* name, std::string* out) {
  if (name == nullptr) return false;
  const std::size_t len = std::char_traits<char>::length(name);
  if (len > kMaxCallerName) {
    ALGSYS_DoTrace(__FILE__, __LINE__, 1, nullptr, "Global object name too long (%zu)", len);
    return false;
  }
  // A caller that already names its marker "Global\\..." gets that name, not
  // a second prefix in front of it.
  const std::string_view prefix = "Global\\";
  const bool prefixed = std::string_view(name).substr(0, prefix.size()) == prefix;
  *out = kelto::algsys::semaphoreName(prefixed ? std::string(name) : std::string(prefix) + name);
  return true;
}

extern "C" int ALGSYS_GlobalObject_Create(const char* name, bool* alreadyExisted) {
  std::string sem;
  if (!markerName(name, &sem)) return 0;
  sem_t* s = sem_open(sem.c_str(), O_CREAT | O_EXCL, 0600, 1);
  if (s != SEM_FAILED) {
    sem_close(s);
    if (alreadyExisted) *alreadyExisted = false;
    return 1;
  }
  if (errno == EEXIST) {
    // A marker another user placed under the name is refused, never taken
    // for one of ours.
    if (!kelto::algsys::ownSemaphoreExists(sem)) return 0;
    if (alreadyExisted) *alreadyExisted = true;
    return 1;
  }
  return 0;
}

extern "C" int ALGSYS_GlobalObject_Destroy(const char* name) {
  std::string sem;
  if (!markerName(name, &sem)) return 0;
  if (!kelto::algsys::ownSemaphoreExists(sem)) return 0;
  return sem_unlink(sem.c_str()) == 0 ? 1 : 0;
}
