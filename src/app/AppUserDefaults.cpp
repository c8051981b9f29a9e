/*
 * Reads and writes the application's settings in a defaults suite, where each key holds either one
 * plain value or a dictionary of named values. Every read, and the clearing step of every setter,
 * goes through withRecovery. When the suite reports the store corrupt, withRecovery moves the
 * damaged file aside once and repeats the call. The place it was kept is passed to the
 * damaged-store handler, or held until a handler is set. Setters clear the key and then write the
 * new value.
 */
#include "AppUserDefaults.h"

#include <QDebug>

#include <utility>

#include "defaults.h"

namespace defaults = kelto::host::defaults;

namespace {

// A plain value of a key is stored under the empty value name, which no
// dictionary entry of the application ever uses.
constexpr const char* kPlainValueName = "";

std::string key8(const QString& key) { return key.toStdString(); }

// Yes for "YES" or "true" in any case, or for any integer other than zero: " 2 " reads as yes,
// while "0" and "abc" read as no because the parse fails or gives zero.
bool readsAsYes(const QString& text) {
  const QString t = text.trimmed();
  if (t.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0 ||
      t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
    return true;
  bool ok = false;
  const long long n = t.toLongLong(&ok);
  return ok && n != 0;
}

}  // namespace

AppUserDefaults& AppUserDefaults::standard() {
  // Never destroyed: the engine control is made on a background queue and
  // reads the settings there, also while a quick quit already runs the exit
  // handlers.
  static AppUserDefaults* instance = new AppUserDefaults(kSuiteName);
  return *instance;
}

AppUserDefaults::AppUserDefaults(std::string suiteName)
    : m_suite(std::make_unique<defaults::Suite>(std::move(suiteName))) {}

AppUserDefaults::~AppUserDefaults() = default;

namespace {

defaults::Error errorOf(const defaults::Status& s) { return s.error; }
template <typename T>
defaults::Error errorOf(const defaults::Result<T>& r) {
  return r.error();
}

}  // namespace

template <typename Call>
auto AppUserDefaults::withRecovery(Call&& call) const -> decltype(call()) {
  auto result = call();
  if (errorOf(result) != defaults::Error::corrupt || !setAsideDamagedFile()) return result;
  return call();
}

// True when the store reads again, whether this call or another thread moved the file. The handler
// is called after the block ends, so it runs without the recovery lock held.
bool AppUserDefaults::setAsideDamagedFile() const {
  std::function<void(const QString&)> tell;
  QString keptAs;
  {
    std::lock_guard lock(m_recoveryMutex);
    // Another thread may have set it aside already: the store reads now.
    if (m_suite->keys().error() != defaults::Error::corrupt) return true;
    const auto kept = m_suite->setAside();
    if (!kept) {
      qWarning().noquote() << "user defaults: the damaged store cannot be moved aside:"
                           << QString::fromStdString(kept.status().message);
      return false;
    }
    keptAs = QString::fromStdString(*kept);
    qWarning().noquote() << "user defaults: the store was damaged; kept as" << keptAs << "and started anew";
    if (m_damagedStoreHandler)
      tell = m_damagedStoreHandler;
    else
      m_untoldKeptAs = keptAs;
  }
  if (tell) tell(keptAs);
  return true;
}

// A non-empty handler receives, once, a path kept before any handler existed. Clearing the handler
// leaves an untold path in place.
void AppUserDefaults::setDamagedStoreHandler(std::function<void(const QString& keptAs)> handler) {
  QString untold;
  {
    std::lock_guard lock(m_recoveryMutex);
    m_damagedStoreHandler = handler;
    if (handler) untold = std::exchange(m_untoldKeptAs, QString());
  }
  if (!untold.isEmpty()) handler(untold);
}

bool AppUserDefaults::hasObject(const QString& key) const {
  auto exists = withRecovery([&] { return m_suite->keyExists(key8(key)); });
  // A read error counts as absent.
  return exists && *exists;
}

std::optional<QString> AppUserDefaults::stringForKey(const QString& key) const {
  auto v = withRecovery([&] { return m_suite->value(key8(key), kPlainValueName); });
  // Nothing when the key is missing, unreadable, or holds a value without a string form, such as a
  // number.
  if (!v || !v->asString()) return std::nullopt;
  return QString::fromStdString(*v->asString());
}

bool AppUserDefaults::boolForKey(const QString& key) const {
  auto v = withRecovery([&] { return m_suite->value(key8(key), kPlainValueName); });
  // A string is judged by readsAsYes; a value with a numeric reading is yes when not zero.
  if (!v) return false;
  if (const std::string* s = v->asString()) return readsAsYes(QString::fromStdString(*s));
  if (auto d = v->asDouble()) return *d != 0.0;
  return false;
}

double AppUserDefaults::doubleForKey(const QString& key) const {
  auto v = withRecovery([&] { return m_suite->value(key8(key), kPlainValueName); });
  if (!v) return 0.0;
  if (const std::string* s = v->asString()) return QString::fromStdString(*s).trimmed().toDouble();
  return v->asDouble().value_or(0.0);
}

std::optional<QVariantMap> AppUserDefaults::dictionaryForKey(const QString& key) const {
  auto dict = withRecovery([&] { return m_suite->dictionary(key8(key)); });
  // A key that holds a plain value is not returned as a dictionary.
  if (!dict || dict->count(kPlainValueName) != 0) return std::nullopt;
  QVariantMap out;
  for (const auto& [name, value] : *dict) {
    const QString qname = QString::fromStdString(name);
    switch (value.kind()) {
      case defaults::ValueKind::string: out.insert(qname, QString::fromStdString(*value.asString())); break;
      case defaults::ValueKind::real: out.insert(qname, *value.asDouble()); break;
      case defaults::ValueKind::integer: out.insert(qname, static_cast<qlonglong>(*value.asInteger())); break;
      case defaults::ValueKind::data: {
        const auto& d = *value.asData();
        out.insert(qname, QByteArray(reinterpret_cast<const char*>(d.data()), static_cast<qsizetype>(d.size())));
        break;
      }
    }
  }
  return out;
}

namespace {

// Logs a failed status together with its key; returns whether the status succeeded.
bool report(const defaults::Status& s, const QString& key) {
  if (!s) qWarning().noquote() << "user defaults: cannot store" << key << ":" << QString::fromStdString(s.message);
  return s.ok();
}

}  // namespace

bool AppUserDefaults::setString(const QString& key, const QString& value) {
  // Clearing first removes an old dictionary or plain value of another kind. If the clear fails,
  // nothing is written.
  if (!report(withRecovery([&] { return m_suite->clearKey(key8(key)); }), key)) return false;
  return report(m_suite->setValueCreatingKey(key8(key), kPlainValueName, defaults::Value(value.toStdString())), key);
}

bool AppUserDefaults::setBool(const QString& key, bool value) {
  if (!report(withRecovery([&] { return m_suite->clearKey(key8(key)); }), key)) return false;
  return report(m_suite->setValueCreatingKey(key8(key), kPlainValueName, defaults::Value(std::int32_t{value ? 1 : 0})),
                key);
}

bool AppUserDefaults::setDouble(const QString& key, double value) {
  if (!report(withRecovery([&] { return m_suite->clearKey(key8(key)); }), key)) return false;
  return report(m_suite->setValueCreatingKey(key8(key), kPlainValueName, defaults::Value(value)), key);
}

// Entries are written one by one. A failed entry is logged and makes the result false, but the
// remaining entries are still written. An empty map leaves the key cleared.
bool AppUserDefaults::setDictionary(const QString& key, const QVariantMap& value) {
  if (!report(withRecovery([&] { return m_suite->clearKey(key8(key)); }), key)) return false;
  bool ok = true;
  for (auto it = value.cbegin(); it != value.cend(); ++it) {
    if (it.key().isEmpty()) continue;  // would read back as a plain value
    const std::string name = it.key().toStdString();
    const QVariant& v = it.value();
    defaults::Status s;
    switch (v.typeId()) {
      case QMetaType::Double:
      case QMetaType::Float: s = m_suite->setValue(key8(key), name, defaults::Value(v.toDouble())); break;
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
      // Bools are stored as 0 or 1, so dictionaryForKey reads them back as integers.
      case QMetaType::Bool: s = m_suite->setValue(key8(key), name, defaults::Value::integer(v.toLongLong())); break;
      case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        s = m_suite->setValue(key8(key), name, defaults::Value(defaults::Data(b.begin(), b.end())));
        break;
      }
      // Any other type is stored as its string form.
      default: s = m_suite->setValue(key8(key), name, defaults::Value(v.toString().toStdString())); break;
    }
    // report comes first so every failure is logged, including those after ok has turned false.
    ok = report(s, key) && ok;
  }
  return ok;
}

bool AppUserDefaults::removeObject(const QString& key) {
  const auto s = withRecovery([&] { return m_suite->removeKey(key8(key)); });
  // A key that was already missing counts as removed.
  return s.ok() || s.error == defaults::Error::keyMissing;
}

bool AppUserDefaults::synchronize() {
  // Only lists the keys; the result is true when the store reads, and a damaged file is set aside
  // on the way.
  auto keys = withRecovery([&] { return m_suite->keys(); });
  return keys.ok();
}
