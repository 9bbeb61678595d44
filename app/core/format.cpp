// Display forms.
#include "app/core/format.hpp"

#include <algorithm>

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QJSEngine>

#include "app/core/dialogs.hpp"
#include "app/core/ipc.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"
#include "vq-net/text.hpp"

namespace tolva::ui {

QString fmtId(const QString& id) {
  const bool digits = !id.isEmpty() && std::all_of(id.begin(), id.end(),
                                                   [](QChar c) { return c >= '0' && c <= '9'; });
  if (digits) {
    QString out;
    for (qsizetype i = 0; i < id.size(); ++i) {
      if (i > 0 && (id.size() - i) % 3 == 0) out += ' ';
      out += id[i];
    }
    return out;
  }
  if (id.startsWith(QStringLiteral("fp:")) && id.size() > 11) return id.left(11) + QChar(0x2026);
  return id;
}

QString fmtBytes(double n) {
  // Counted in steps of 1024, so labelled as such: 300,000,000 bytes are 286.1 MiB.
  if (n < 1024) return QString::number(qRound64(n)) + " B";
  if (n < 1048576) return QString::number(n / 1024, 'f', 1) + " KiB";
  if (n < 1073741824) return QString::number(n / 1048576, 'f', 1) + " MiB";
  return QString::number(n / 1073741824, 'f', 2) + " GiB";
}

QString fmtTime(double t) {
  if (t < 1) return QString();
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t))
      .toLocalTime()
      .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString fmtDuration(qint64 s, const QString& lang) {
  const bool en = lang == "en";
  if (s < 60) return QString::number(s) + (en ? " s" : " 秒");
  if (s < 3600) return QString::number(s / 60) + (en ? " min" : " 分");
  const QString h = QString::number(s / 3600), m = QString::number(s % 3600 / 60);
  return en ? h + " h " + m + " min" : h + " 小时 " + m + " 分";
}

QString fmtDuration(qint64 s) { return fmtDuration(s, Tolva::I().lang()); }

QString pathLabel(const QString& kind) {
  if (kind == "relay") return tr("relay");
  if (kind == "lan") return tr("lan_path");
  if (kind == "direct") return tr("direct");
  return kind;
}

QString peerLabel(const QString& id, const QString& claimed) {
  if (claimed.isEmpty()) return fmtId(id);
  return fmtId(id) + "，" + tr("claimed_id", {{"id", fmtId(claimed)}});
}

QString shownText(const QString& text) {
  return QString::fromStdString(vq::escape_controls(text.toStdString()));
}

QString refusalText(const std::exception& error) {
  if (const auto* r = dynamic_cast<const Refused*>(&error); r != nullptr && r->denied()) {
    return tr("denied") + "：" + r->why;
  }
  return QString::fromUtf8(error.what());
}

QString cutMiddle(const QString& text, int keep) {
  if (keep < 2 || text.size() <= keep) return text;
  qsizetype head = keep / 2;
  qsizetype tail = text.size() - (keep - head);
  if (text.at(head - 1).isHighSurrogate()) --head;
  if (text.at(tail).isLowSurrogate()) ++tail;
  return text.left(head) + QStringLiteral(" … ") + text.mid(tail);
}

void Fmt::copyText(const QString& text) const {
  QGuiApplication::clipboard()->setText(text);
  toast(tr("copied"));
}

Fmt* Fmt::create(QQmlEngine*, QJSEngine*) { return new Fmt; }

QStringList monoFamilyList() {
  return {"DejaVu Sans Mono", "Menlo",          "Consolas",
          "Liberation Mono",  "Noto Sans Mono", "Noto Sans Mono CJK SC",
          "Noto Sans CJK SC", "monospace"};
}

QStringList Fmt::monoFamilies() const { return monoFamilyList(); }

}  // namespace tolva::ui
