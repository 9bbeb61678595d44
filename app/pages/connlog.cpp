// The connection-log page's state.
#include "app/pages/connlog.hpp"

#include <QPointer>

#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

QStringList textsOf(const Json& list) {
  QStringList out;
  if (!list.is_array()) return out;
  for (const Json& e : list) out << asText(e);
  return out;
}

QStringList labelsOf(const Json& list) {
  QStringList out;
  for (const QString& s : textsOf(list)) out << svcLabel(s);
  return out;
}

}  // namespace

ConnLogState::ConnLogState(QObject* parent) : ConnLogState(Tolva::I(), parent) {}

ConnLogState::ConnLogState(Tolva& state, QObject* parent) : QObject(parent), state_(state) {
  _load();
}

void ConnLogState::setFilter(const QString& filter) {
  if (filter == filter_) return;
  filter_ = filter;
  emit changed();
}

QCoro::Task<void> ConnLogState::_load() {
  QPointer<ConnLogState> self(this);
  loading_ = true;
  emit changed();
  const IpcReq request = ipc::ConnLog{static_cast<std::uint64_t>(kLimit)};
  const Json reply = co_await state_.req(request);
  if (!self) co_return;
  loading_ = false;
  if (isTrue(reply, "ok")) {
    entries_ = Json::array();
    if (const Json& list = member(reply, "entries"); list.is_array()) {
      for (const Json& e : list) {
        if (e.is_object()) entries_.push_back(e);
      }
    }
    error_.clear();
  } else {
    const Json& why = member(reply, "why");
    error_ = why.is_string() && !why.get_ref<const std::string&>().empty() ? asText(why)
                                                                           : QStringLiteral("?");
  }
  emit changed();
}

QVariantList ConnLogState::rows() const {
  QVariantList out;
  for (const Json& e : entries_) {
    if (filter_ == "all" || textAt(e, "dir") == filter_) out.push_back(_row(e));
  }
  return out;
}

QString ConnLogState::body() const {
  if (!error_.isEmpty()) return QStringLiteral("error");
  return !rows().isEmpty() || loading_ ? QStringLiteral("list") : QStringLiteral("empty");
}

QVariantMap ConnLogState::_row(const Json& e) {
  const bool in = textAt(e, "dir") == "in";
  const QString id = fmtId(asText(member(e, "id")));
  const QString name = asText(member(e, "name"));
  QString title = name.isEmpty() ? id : name + "（" + id + "）";
  const QString claimed = asText(member(e, "claimed"));
  if (!claimed.isEmpty()) title += "  " + ui::tr("claimed_id", {{"id", fmtId(claimed)}});

  const Json& t = member(e, "t");
  const Json& secs = member(e, "secs");
  QStringList sub{fmtTime(t.is_number() ? t.get<double>() : 0),
                  in ? ui::tr("incoming") : ui::tr("outgoing"),
                  fmtDuration(secs.is_number() ? secs.get<qint64>() : 0)};
  const QString path = asText(member(e, "path"));
  if (!path.isEmpty()) sub << pathLabel(path);
  const QString addr = asText(member(e, "addr"));
  if (!addr.isEmpty()) sub << addr;

  QStringList via;
  for (const QString& v : textsOf(member(e, "via"))) via << ui::tr("via_" + v);
  const QStringList used = labelsOf(member(e, "svcs"));
  const QStringList denied = labelsOf(member(e, "denied"));
  return {{"in", in},
          {"title", title},
          {"subtitle", sub.join(QStringLiteral("  ·  "))},
          {"via", via.isEmpty() ? QString() : ui::tr("connlog_via") + "：" + via.join("、")},
          {"used", used.isEmpty() ? QString() : ui::tr("connlog_used") + "：" + used.join("、")},
          {"denied",
           denied.isEmpty() ? QString() : ui::tr("connlog_denied") + "：" + denied.join("、")},
          {"live", isTrue(e, "live")}};
}

}  // namespace tolva::ui
