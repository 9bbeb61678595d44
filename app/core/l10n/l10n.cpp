// The lookup of texts and the labels built from them.
#include "app/core/l10n/l10n.hpp"

#include <QHash>
#include <QJSEngine>

#include "app/core/app_context.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

using Table = QHash<QString, QString>;

// The array reference fixes the row count at compile time. A key listed twice keeps its later
// text.
Table makeTable(const TextRow (&rows)[kTextCount]) {
  Table t;
  t.reserve(static_cast<qsizetype>(kTextCount));
  for (const TextRow& row : rows) t.insert(QString::fromUtf8(row.key), QString::fromUtf8(row.text));
  return t;
}

const Table& english() {
  static const Table* t = new Table(makeTable(kEnglishTexts));
  return *t;
}

const Table& chinese() {
  static const Table* t = new Table(makeTable(kChineseTexts));
  return *t;
}

}  // namespace

QString trIn(const QString& lang, const QString& key, const TrValues& values) {
  // Any language but "en" selects the Chinese table, so the fallback below can only find something
  // new for English.
  const Table& table = lang == "en" ? english() : chinese();
  auto it = table.find(key);
  QString text;
  if (it != table.end()) {
    text = *it;
  } else if (auto zh = chinese().find(key); zh != chinese().end()) {
    text = *zh;
  } else {
    text = key;
  }
  // The values go in one after another, so a value's own text is searched for the later names:
  // "{a}" with a = "{b}", then b = "x", ends as "x". A placeholder without a value stays as
  // written.
  for (const auto& [name, value] : values) {
    text.replace('{' + name + '}', value.toString());
  }
  return text;
}

// The language is read at the call; a string already returned does not follow a later change.
QString tr(const QString& key, const TrValues& values) {
  return trIn(Tolva::I().lang(), key, values);
}

QLocale localeOf(const QString& lang) {
  return lang == "en" ? QLocale(QLocale::English) : QLocale(QLocale::Chinese, QLocale::China);
}

QString svcLabel(const QString& name) {
  static const QStringList kServices{"shell",  "file",    "clip", "fwd",   "vpn",
                                     "exit",   "desktop", "call", "mount", "present",
                                     "serial", "usb",     "joy",  "meet"};
  // An unlisted name is returned as it is, since tr would show the missing key "f_foo" for "foo".
  return kServices.contains(name) ? tr("f_" + name) : name;
}

QString askLabel(const Json& request) {
  // A missing "what" reads as empty text, matches no case and falls through to the service label.
  const QString what = asText(member(request, "what"));
  if (what == "audio:listen") return tr("ask_listen");
  if (what == "audio:play") return tr("ask_play");
  if (what == "present:camera") return tr("ask_present_cam");
  if (what == "present:screen") return tr("ask_present_screen");
  if (what.startsWith("present:dir:")) return tr("ask_present_dir");
  return svcLabel(asText(member(request, "svc")));
}

L::L(Tolva& state) { connect(&state, &Tolva::changed, this, &L::changed); }

L* L::create(QQmlEngine*, QJSEngine* js) {
  L* l = &AppContext::of(js).l10n();
  // The object belongs to the C++ side; without this the QML engine could delete it as its own.
  QJSEngine::setObjectOwnership(l, QJSEngine::CppOwnership);
  return l;
}

QLocale L::locale() const { return localeOf(Tolva::I().lang()); }

QString L::tr(const QString& key, const QVariantMap& values) const {
  TrValues ordered;
  // A QVariantMap iterates in ascending key order, so from QML the values are replaced in that
  // order, not as the caller wrote them.
  for (auto it = values.begin(); it != values.end(); ++it) ordered.emplace_back(it.key(), *it);
  // Qualified because a plain tr here would find this member, which hides the namespace function.
  return ui::tr(key, ordered);
}

}  // namespace tolva::ui
