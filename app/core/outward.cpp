// The download page and forum addresses, the QR code, and the open-source notices.
#include "app/core/outward.hpp"

#include <zlib.h>

#include <stdexcept>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlEngine>
#include <qrencode.h>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"
#include "app_urls.hpp"

namespace tolva::ui {

QString downloadPageUrl(const QString& lang) {
  // The build's settings are the pages; each opens at its download section.
  return QString::fromUtf8(lang == QLatin1String("en") ? TOLVA_DOWNLOAD_URL_EN
                                                       : TOLVA_DOWNLOAD_URL_ZH) +
         QStringLiteral("#download");
}

QString communityUrl() { return QString::fromUtf8(TOLVA_COMMUNITY_URL); }

namespace {

void copy(const QString& text) { QGuiApplication::clipboard()->setText(text); }

}  // namespace

Outward* Outward::create(QQmlEngine*, QJSEngine* js) {
  return new Outward(AppContext::of(js).tolva());
}

Outward::Outward(Tolva& state, QObject* parent) : QObject(parent), state_(state) {
  openUrl = [](const QString& url) { return Host::openUrl(url); };
  connect(&state_, &Tolva::changed, this, &Outward::changed);
}

QString Outward::downloadUrl() const { return downloadPageUrl(state_.lang()); }

void Outward::openDownload() {
  if (openUrl(downloadUrl())) copyDownload();
}

void Outward::copyDownload() {
  const QString url = downloadUrl();
  copy(url);
  toast(ui::tr(QStringLiteral("first_dl_copied"), {{QStringLiteral("url"), url}}));
}

void Outward::openCommunity() {
  const QString url = communityUrl();
  if (!openUrl(url)) return;
  copy(url);
  toast(ui::tr(QStringLiteral("community_copied"), {{QStringLiteral("url"), url}}));
}

// ---- QR code

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void QrCode::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  image_ = encode(text);
  emit textChanged();
  update();
}

QImage QrCode::encode(const QString& text) {
  if (text.isEmpty()) return QImage();
  const QByteArray utf8 = text.toUtf8();
  QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M);
  if (!code) return QImage();
  QImage image(code->width, code->width, QImage::Format_Mono);
  image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) image.setPixel(x, y, code->data[y * code->width + x] & 1);
  }
  QRcode_free(code);
  return image;
}

void QrCode::paint(QPainter* painter) {
  painter->fillRect(boundingRect(), Qt::white);
  if (image_.isNull()) return;
  // Four modules of quiet zone on each side, whole pixels per module so that edges stay sharp.
  const int side = image_.width() + 8;
  const int unit = std::max(1, static_cast<int>(std::min(width(), height())) / side);
  const int off = (static_cast<int>(std::min(width(), height())) - unit * image_.width()) / 2;
  painter->drawImage(QRect(off, off, unit * image_.width(), unit * image_.width()), image_);
}

// ---- open-source notices

namespace {

std::vector<LicenseSource>& sources() {
  static std::vector<LicenseSource> s;
  return s;
}

QByteArray gunzip(const QByteArray& gz) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer, which qUncompress does not read.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.constData()));
  z.avail_in = static_cast<uInt>(gz.size());
  QByteArray out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string why = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "truncated" : "inflate failed");
      inflateEnd(&z);
      throw std::runtime_error(why);
    }
    out.append(buf, static_cast<qsizetype>(sizeof buf - z.avail_out));
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

void addLicenseSource(LicenseSource source) { sources().push_back(std::move(source)); }

std::vector<LicenseEntry> licenseEntries() {
  std::vector<LicenseEntry> all;
  for (const LicenseSource& s : sources()) {
    std::vector<LicenseEntry> some = s();
    all.insert(all.end(), std::make_move_iterator(some.begin()),
               std::make_move_iterator(some.end()));
  }
  return all;
}

std::vector<LicenseEntry> readThirdPartyLicenses(const QByteArray& gz) {
  const QByteArray text = gunzip(gz);
  const Json list = readJson(std::string_view(text.constData(), text.size()));
  if (!list.is_array()) throw std::runtime_error("not a list");
  std::vector<LicenseEntry> out;
  for (const Json& e : list) {
    LicenseEntry entry;
    const Json& packages = member(e, "packages");
    if (packages.is_array()) {
      for (const Json& p : packages) entry.packages << asText(p);
    }
    entry.text = textAt(e, "text");
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<LicenseEntry> loadThirdPartyLicenses(const QString& path) {
  try {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
    return readThirdPartyLicenses(file.readAll());
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("第三方许可证读不出来：") + QString::fromUtf8(e.what());
    return {};
  }
}

void registerThirdPartyLicenses() {
  addLicenseSource([] {
    return loadThirdPartyLicenses(QStringLiteral(":/Tolva/assets/third_party_licenses.json.gz"));
  });
}

Licenses* Licenses::create(QQmlEngine*, QJSEngine*) { return new Licenses; }

QVariantList Licenses::entries() const {
  QVariantList out;
  for (const LicenseEntry& e : licenseEntries())
    out << QVariantMap{{QStringLiteral("packages"), e.packages}, {QStringLiteral("text"), e.text}};
  return out;
}

}  // namespace tolva::ui
