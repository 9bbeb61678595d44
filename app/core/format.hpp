// The display forms shared by every page.
#pragma once

#include <exception>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

// An all-digit ID grouped in threes from the right; an "fp:" ID over 11 characters cut to 11
// and "…"; anything else unchanged.
QString fmtId(const QString& id);
// Steps of 1024, in binary units: "1023 B", "1.0 KiB", "1.0 MiB", "1.00 GiB".
QString fmtBytes(double n);
// Local "yyyy-MM-dd HH:mm"; empty below 1.
QString fmtTime(double t);
// "59 s", "1 min", "1 h 1 min" (and the Chinese forms) in the interface language.
QString fmtDuration(qint64 s, const QString& lang);
QString fmtDuration(qint64 s);
QString pathLabel(const QString& kind);
QString peerLabel(const QString& id, const QString& claimed);
// A refusal the peer's user declined gets the "denied" label; any other error its own text.
QString refusalText(const std::exception& error);
// Outside text (a peer's file name, device name or reason) as the app shows it: controls,
// bidirectional marks and line separators written out as the terminal shows them
// (vq::escape_controls), so that "invoice\u202Etxt.sh" cannot pass for "invoicehs.txt".
QString shownText(const QString& text);
// The monospaced style's font families, in order.
QStringList monoFamilyList();
// A text over `keep` characters as its beginning, " … " and its end, about half each: the
// reason of an error usually comes last. A surrogate pair is never split.
QString cutMiddle(const QString& text, int keep);

// The formatters for QML.
class Fmt : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static Fmt* create(QQmlEngine* qml, QJSEngine* js);
  Q_INVOKABLE QString id(const QString& v) const { return fmtId(v); }
  Q_INVOKABLE QString bytes(double n) const { return fmtBytes(n); }
  Q_INVOKABLE QString time(double t) const { return fmtTime(t); }
  Q_INVOKABLE QString duration(double s) const { return fmtDuration(static_cast<qint64>(s)); }
  Q_INVOKABLE QString path(const QString& kind) const { return pathLabel(kind); }
  Q_INVOKABLE QString shown(const QString& text) const { return shownText(text); }
  Q_INVOKABLE QString peer(const QString& id, const QString& claimed) const {
    return peerLabel(id, claimed);
  }
  // Puts the text on the clipboard and says so.
  Q_INVOKABLE void copyText(const QString& text) const;
  Q_INVOKABLE QString cutMiddle(const QString& text, int keep) const {
    return ui::cutMiddle(text, keep);
  }
  // The monospaced family list.
  Q_INVOKABLE QStringList monoFamilies() const;

 private:
  Fmt() = default;
};

}  // namespace tolva::ui
