// Every entry reads the session at the moment its menu opens, so an open menu shows that
// moment's state; each choice calls one operation of the session.
#include "app/session/desk_toolbar.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <QVariantMap>

#include "app/core/clip_sync.hpp"
#include "app/core/desk_prefs.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tools.hpp"
#include "app/core/viewer.hpp"
#include "app/core/with_password.hpp"

namespace tolva::ui {

namespace {

QString say(const char* key) { return ui::tr(QString::fromLatin1(key)); }

QVariantMap entry(const char* kind, const QString& id, const QString& label, const QString& value,
                  bool on = false, bool enabled = true, const QString& sub = {},
                  const QString& icon = {}) {
  return {{"kind", kind}, {"id", id},           {"label", label}, {"value", value},
          {"on", on},     {"enabled", enabled}, {"sub", sub},     {"icon", icon}};
}

QVariantMap divider() { return {{"kind", "divider"}}; }

QString idText(const Json& id) {
  if (id.is_string()) return qs(id.get<std::string>());
  return id.is_null() ? QString() : qs(id.dump());
}

}  // namespace

void DeskToolbarModel::setSession(DeskSession* s) {
  if (s == s_) return;
  if (s_) disconnect(s_, nullptr, this, nullptr);
  s_ = s;
  if (s_) connect(s_, &DeskSession::changed, this, &DeskToolbarModel::changed);
  emit changed();
}

bool DeskToolbarModel::hasControls() const { return RemoteViewer::hasControls(); }

QString DeskToolbarModel::displayLabel(int index, const Json& d) {
  const QString size =
      QString::number(member(d, "width").is_number() ? member(d, "width").get<int>() : 0) + "×" +
      QString::number(member(d, "height").is_number() ? member(d, "height").get<int>() : 0);
  if (isTrue(d, "all")) return say("desk_display_all") + "（" + size + "）";
  QString out = ui::tr(QStringLiteral("desk_display_n"), {{"n", index + 1}});
  const QString name = textAt(d, "name");
  if (!name.isEmpty()) out += " " + name;
  out += "（" + size;
  if (isTrue(d, "primary")) out += "，" + say("desk_display_primary");
  return out + "）";
}

QVariantList DeskToolbarModel::entries(const QString& menu) const {
  QVariantList out;
  if (!s_) return out;
  const DeskSession& s = *s_;
  if (menu == QLatin1String("displays")) {
    QList<int> others;
    for (int i = 0; i < static_cast<int>(s.displays.size()); ++i) {
      const Json& d = s.displays[static_cast<std::size_t>(i)];
      const QString id = idText(member(d, "id"));
      out << entry("tick", "desk-display-" + QString::number(i), displayLabel(i, d), id,
                   id == s.display);
      if (!isTrue(d, "all") && id != s.display) others << i;
    }
    if (!others.isEmpty()) {
      out << divider();
      for (int i : others) {
        out << entry("plain", "desk-display-win-" + QString::number(i),
                     ui::tr(QStringLiteral("desk_display_window"), {{"n", i + 1}}),
                     "win:" + QString::number(i), false, true, {}, "□");
      }
      if (others.size() >= 2) {
        out << entry("plain", "desk-display-win-all", say("desk_display_each_window"), "win:all",
                     false, true, {}, "▦");
      }
    }
  } else if (menu == QLatin1String("quality")) {
    const QString q = DeskPrefs::qualityName(s.tolva(), s.peer());
    for (const char* name : {"clear", "balanced", "smooth"}) {
      const QString n = QString::fromLatin1(name);
      QString sub = say(qPrintable("desk_q_" + n + "_d"));
      if (n == QLatin1String("balanced") && s.av1()) sub = say("desk_q_balanced_av1_d");
      out << entry("tick", "desk-q-" + n, say(qPrintable("desk_q_" + n)), n, q == n, true, sub);
    }
    out << entry("tick", "desk-q-custom", say("desk_q_custom") + "…", "custom",
                 q == QLatin1String("custom"));
    const QSet<QString> lib = RemoteViewer::codecs();
    if (lib.contains(QStringLiteral("av1"))) {
      out << divider();
      out << entry("header", {}, say("desk_codec"), {}, false, false);
      const QString pref = DeskPrefs::codec(s.tolva(), s.peer());
      const QString ticked = pref == "av1" || pref == "h264" || pref == "jpeg" ? pref : "auto";
      const QSet<QString> host = s.hostCaps();
      for (const char* c : {"auto", "av1", "h264", "jpeg"}) {
        const QString n = QString::fromLatin1(c);
        const bool on = n == "auto" || n == "h264" || (lib.contains(n) && host.contains(n));
        QString sub;
        if (!on) {
          sub = say("desk_codec_unsupported");
        } else if (n == "jpeg") {
          sub = say("desk_codec_jpeg_d");
        }
        out << entry("tick", "desk-codec-" + n, say(qPrintable("desk_codec_" + n)), "codec:" + n,
                     ticked == n, on, sub);
      }
    }
  } else if (menu == QLatin1String("scale")) {
    out << entry("tick", "desk-scale-fit", say("desk_scale_fit"), "fit", s.scale == "fit");
    out << entry("tick", "desk-scale-original", say("desk_scale_original"), "original",
                 s.scale == "original");
    const bool custom = s.scale == QLatin1String("custom");
    out << entry("tick", "desk-scale-custom",
                 say("desk_scale_custom") +
                     (custom ? "（" + QString::number(s.scalePct) + "%）…" : QStringLiteral("…")),
                 "custom", custom);
  } else if (menu == QLatin1String("input")) {
    out << entry("tick", "desk-swap-cmd", say("desk_swap_cmd"), "swap_cmd", s.swapCmd);
    out << entry("tick", "desk-invert-wheel", say("desk_invert_wheel"), "invert_wheel",
                 s.invertWheel);
    out << entry("tick", "desk-swap-buttons", say("desk_swap_buttons"), "swap_buttons",
                 s.swapButtons);
    if (s.hostCaps().contains(QStringLiteral("move_rel"))) {
      out << entry("tick", "desk-relative", say("desk_relative"), "relative", s.relative);
    }
  } else if (menu == QLatin1String("more")) {
    if (controlling) {
      const auto before = out.size();
      // A Linux host has no secure attention sequence: it refuses the request.
      if (s.hostOs() != QLatin1String("linux")) {
        out << entry("plain", "desk-cad", say("desk_cad"), "cad", false, true, {}, "⌨");
      }
      if (s.hasConfig) {
        out << entry("plain", "desk-lock", say("desk_lock") + "…", "lock", false, true, {}, "⊡");
        out << entry("plain", "desk-reboot", say("desk_reboot") + "…", "reboot", false, true, {},
                     "⟳");
        out << divider();
        out << entry("tick", "desk-block", say("desk_block_input"), "block", s.blockInput);
        out << entry("tick", "desk-privacy", say("desk_privacy"), "privacy", s.privacy);
        out << divider();
        out << entry("plain", "desk-send-files", say("desk_send_files") + "…", "send_files", false,
                     true, {}, "⇧");
        out << entry("plain", "desk-get-files", say("desk_get_files"), "get_files", false, true, {},
                     "⇩");
        out << entry("tick", "desk-auto-send", say("desk_auto_send"), "auto_send", s.autoSend);
        out << entry("tick", "desk-auto-get", say("desk_auto_get"), "auto_get", s.autoGet);
      }
      if (out.size() > before) out << divider();
    }
    out << entry("tick", "desk-clip-sync", say("desk_clip_sync"), "clip_sync",
                 ClipSync::of(s.peer()).on());
    out << entry("plain", "desk-note", say("desk_note") + "…", "note", false, true, {}, "✎");
  }
  return out;
}

void DeskToolbarModel::choose(const QString& menu, const QString& value) {
  if (!s_) return;
  DeskSession& s = *s_;
  if (menu == QLatin1String("displays")) {
    if (value.startsWith(QLatin1String("win:"))) {
      s.openDisplayWindow(value.mid(4));
    } else {
      s.selectDisplay(value);
    }
  } else if (menu == QLatin1String("quality")) {
    if (value == QLatin1String("custom")) {
      emit customQualityAsked();
    } else if (value.startsWith(QLatin1String("codec:"))) {
      s.setCodec(value.mid(6));
    } else {
      s.setQuality(value);
    }
  } else if (menu == QLatin1String("scale")) {
    if (value == QLatin1String("custom")) {
      emit customScaleAsked();
    } else {
      s.setScale(value);
    }
  } else if (menu == QLatin1String("input")) {
    if (value == QLatin1String("relative")) {
      s.setRelative(!s.relative);
    } else if (value == QLatin1String("swap_cmd")) {
      s.setFlag(value, !s.swapCmd);
    } else if (value == QLatin1String("invert_wheel")) {
      s.setFlag(value, !s.invertWheel);
    } else if (value == QLatin1String("swap_buttons")) {
      s.setFlag(value, !s.swapButtons);
    }
  } else if (menu == QLatin1String("more")) {
    if (value == QLatin1String("cad")) {
      s.ctrlAltDel();
    } else if (value == QLatin1String("lock")) {
      confirm(say(s.lockView() ? "desk_lock_confirm" : "desk_lock_confirm_blind"), "lock");
    } else if (value == QLatin1String("reboot")) {
      confirm(say("desk_reboot_confirm"), "reboot");
    } else if (value == QLatin1String("block")) {
      s.setBlockInput(!s.blockInput);
    } else if (value == QLatin1String("privacy")) {
      s.setPrivacy(!s.privacy);
    } else if (value == QLatin1String("note")) {
      emit noteAsked();
    } else if (value == QLatin1String("clip_sync")) {
      toggleClipSync(s.peer());
    } else if (value == QLatin1String("send_files")) {
      s.sendFiles();
    } else if (value == QLatin1String("get_files")) {
      s.getCopiedFiles();
    } else if (value == QLatin1String("auto_send")) {
      s.setAuto(QStringLiteral("send"), !s.autoSend);
    } else if (value == QLatin1String("auto_get")) {
      s.setAuto(QStringLiteral("get"), !s.autoGet);
    }
  }
}

QCoro::Task<void> DeskToolbarModel::toggleClipSync(QString peer) {
  ClipSync& sync = ClipSync::of(peer);
  if (sync.on()) {
    sync.stop();
    co_return;
  }
  // A password the peer asks for is requested and the start tried again.
  std::function<QCoro::Task<Json>()> start = [peer]() -> QCoro::Task<Json> {
    co_await ClipSync::of(peer).start();
    co_return Json::object();
  };
  try {
    co_await withPassword(peer, std::move(start));
  } catch (const std::exception& e) {
    toast(refusalText(e), true);
  }
}

void DeskToolbarModel::confirm(const QString& text, const QString& action) {
  confirmText_ = text;
  confirmAction_ = action;
  emit confirmChanged();
}

void DeskToolbarModel::answerConfirm(bool yes) {
  const QString action = std::exchange(confirmAction_, {});
  confirmText_.clear();
  emit confirmChanged();
  if (yes && !action.isEmpty() && s_) s_->action(action);
}

int DeskToolbarModel::customScaleStart() const {
  return s_ && s_->scale == QLatin1String("custom") ? s_->scalePct : 100;
}

void DeskToolbarModel::applyScale(int pct) {
  if (s_) s_->setScale(QStringLiteral("custom"), pct);
}

namespace {
constexpr int kWidths[] = {0, 960, 1280, 1600, 1920, 2560, 3840};
constexpr int kWidthDefault = 1920;
// The sliders' ranges: what the dialog shows is what OK returns.
double fpsIn(double f) { return std::clamp(f, 5.0, 60.0); }
double kbpsIn(double b) { return std::clamp(b, 500.0, 20000.0); }
}  // namespace

QVariantMap DeskToolbarModel::customQualityStart() const {
  const Quality q = s_ ? DeskPrefs::quality(s_->tolva(), s_->peer()) : Quality::preset({});
  return {{"fps", fpsIn(q.fps)},
          {"mw", q.maxWidth < 0 ? kWidthDefault : q.maxWidth},
          {"kbps", kbpsIn(q.kbps)}};
}

QVariantList DeskToolbarModel::qualityWidths() const {
  QVariantList out;
  for (int w : kWidths) out << w;
  return out;
}

int DeskToolbarModel::qualityWidthIndex(int width) const {
  const auto* at = std::find(std::begin(kWidths), std::end(kWidths), width);
  if (at == std::end(kWidths))
    at = std::find(std::begin(kWidths), std::end(kWidths), kWidthDefault);
  return static_cast<int>(at - std::begin(kWidths));
}

void DeskToolbarModel::applyQuality(double fps, int maxWidth, double kbps) {
  if (!s_) return;
  const Quality q{static_cast<int>(std::lround(fpsIn(fps))),
                  maxWidth < 0 ? kWidthDefault : maxWidth,
                  static_cast<int>(std::lround(kbpsIn(kbps)))};
  s_->setQuality(QStringLiteral("custom"), q);
}

void DeskToolbarModel::refresh() {
  if (s_) s_->refresh();
}

void DeskToolbarModel::toggleChat() {
  if (s_) s_->openChat(!s_->chatOpen);
}

void DeskToolbarModel::toggleSound() {
  if (s_) s_->setSound(!s_->sound);
}

void DeskToolbarModel::toggleRecord() {
  if (s_) s_->toggleRecord();
}

}  // namespace tolva::ui
