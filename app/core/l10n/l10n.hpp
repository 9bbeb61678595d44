// Every text the application shows itself, in English and Chinese: the two tables, the lookup
// tr with its placeholders, the toolkit locale, and the labels of services and access requests.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Tolva;

struct TextRow {
  const char* key;
  const char* text;
};

// The same keys in the same order in both tables.
inline constexpr std::size_t kTextCount = 840;
extern const TextRow kEnglishTexts[kTextCount];
extern const TextRow kChineseTexts[kTextCount];

// Placeholder values in their order: each "{name}" is replaced by the value's text.
using TrValues = std::vector<std::pair<QString, QVariant>>;

// The key's text in the interface language (English for "en", else Chinese); a key missing from
// the table takes the Chinese text, one missing from both is the key itself.
QString tr(const QString& key, const TrValues& values = {});
QString trIn(const QString& lang, const QString& key, const TrValues& values = {});
// The toolkit locale of an interface language.
QLocale localeOf(const QString& lang);
QString svcLabel(const QString& name);
// The label of an access request by its "what", else its service.
QString askLabel(const Json& request);

// tr and the locale for QML.
class L : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QLocale locale READ locale NOTIFY changed)

 public:
  static L* create(QQmlEngine* qml, QJSEngine* js);
  QLocale locale() const;
  Q_INVOKABLE QString tr(const QString& key, const QVariantMap& values = {}) const;
  Q_INVOKABLE QString svcLabel(const QString& name) const { return ui::svcLabel(name); }

 signals:
  void changed();

 private:
  friend class AppContext;
  explicit L(Tolva& state);
};

}  // namespace tolva::ui
