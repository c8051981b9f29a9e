// The application's standard user defaults: the suite named after the
// application ("com.kelto.jk"), read and written with the key-value semantics
// the application's code expects (object present or absent, strings, booleans,
// floats, dictionaries).
//
// Every defaults key is one key of the suite. A plain value sits in that key's
// dictionary under the empty value name; a dictionary value is the key's
// dictionary itself. Nothing is cached: every read sees what any process has
// written, and every write is stored at once, so synchronize() only reports
// whether the store is usable.
//
// Reads of an absent key answer the type's empty value (NO, 0, empty text,
// nullopt); booleans also read the texts "YES"/"true"/"1" (any case) as YES,
// and numbers as YES when not 0, as the applications' defaults always have.
//
// A store file that is damaged (not a store any more) would make every start
// a first start and lose every change: the first call that finds it so moves
// it aside, keeps it, and goes on with a new, empty store. Where the damaged
// file was kept is told once to the damaged-store handler (kept until one is
// set).
//
// Thread contract: every member may be called from any thread; the handler
// runs on the thread whose call found the damage.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelto::host::defaults {
class Suite;
}

class AppUserDefaults {
 public:
  static constexpr const char* kSuiteName = "com.kelto.jk";

  // The process's standard defaults (suite kSuiteName under $HOME).
  static AppUserDefaults& standard();

  explicit AppUserDefaults(std::string suiteName);
  ~AppUserDefaults();
  AppUserDefaults(const AppUserDefaults&) = delete;
  AppUserDefaults& operator=(const AppUserDefaults&) = delete;

  bool hasObject(const QString& key) const;
  std::optional<QString> stringForKey(const QString& key) const;  // only a text value
  bool boolForKey(const QString& key) const;
  double doubleForKey(const QString& key) const;
  float floatForKey(const QString& key) const { return static_cast<float>(doubleForKey(key)); }
  // Only a dictionary value; entries are texts, doubles, integers or bytes.
  std::optional<QVariantMap> dictionaryForKey(const QString& key) const;

  // Each answers false (with a log line) when the store refused the write.
  bool setString(const QString& key, const QString& value);
  bool setBool(const QString& key, bool value);
  bool setDouble(const QString& key, double value);
  bool setFloat(const QString& key, float value) { return setDouble(key, static_cast<double>(value)); }
  bool setDictionary(const QString& key, const QVariantMap& value);
  bool removeObject(const QString& key);

  // True when the store can be reached.
  bool synchronize();

  // Told the path a damaged store file was kept as; a damage found before
  // the handler is set is told when it is set. An empty handler stops it.
  void setDamagedStoreHandler(std::function<void(const QString& keptAs)> handler);

 private:
  // Runs `call` (which answers the store's error, none on success) and, when
  // it found the store file damaged, sets the file aside and runs it again.
  template <typename Call>
  auto withRecovery(Call&& call) const -> decltype(call());
  bool setAsideDamagedFile() const;

  std::unique_ptr<kelto::host::defaults::Suite> m_suite;
  mutable std::mutex m_recoveryMutex;  // one setting-aside at a time; guards the two below
  mutable std::function<void(const QString&)> m_damagedStoreHandler;
  mutable QString m_untoldKeptAs;
};
