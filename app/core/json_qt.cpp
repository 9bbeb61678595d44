// Conversions between JSON values and Qt's texts and variants.
#include "app/core/json_qt.hpp"

#include <QVariantList>
#include <QVariantMap>

namespace tolva::ui {

namespace {

// Built on first use and never deleted, so a reference to it stays valid until the process ends,
// even while other statics are being destroyed.
const Json& nullJson() {
  static const Json* n = new Json();
  return *n;
}

}  // namespace

// The result refers into v itself or to the shared null, so v must outlive it and stay unmodified
// meanwhile.
const Json& member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullJson();
  auto it = v.find(key);
  return it == v.end() ? nullJson() : *it;
}

bool has(const Json& v, std::string_view key) { return v.is_object() && v.contains(key); }

QString textAt(const Json& v, std::string_view key, const QString& fallback) {
  const Json& m = member(v, key);
  return m.is_string() ? qs(m.get_ref<const std::string&>()) : fallback;
}

QString asText(const Json& v) {
  if (v.is_string()) return qs(v.get_ref<const std::string&>());
  if (v.is_null()) return QString();
  // Compact, on one line. With the default handler, dump throws on text that is not valid UTF-8;
  // replace puts U+FFFD there instead.
  return qs(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Only a JSON true counts: 1, "true" and a missing member all give false.
bool isTrue(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_boolean() && m.get<bool>();
}

QVariant toVariant(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      QVariantMap map;
      for (const auto& [k, item] : v.items()) map.insert(qs(k), toVariant(item));
      return map;
    }
    case Json::value_t::array: {
      QVariantList list;
      list.reserve(static_cast<qsizetype>(v.size()));
      for (const Json& item : v) list.append(toVariant(item));
      return list;
    }
    case Json::value_t::string:
      return qs(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return QVariant::fromValue(v.get<qint64>());
    // The parser stores non-negative integers as unsigned, so a parsed 5 comes out as quint64 and
    // -5 as qint64.
    case Json::value_t::number_unsigned:
      return QVariant::fromValue(v.get<quint64>());
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return QVariant();
  }
}

Json fromVariant(const QVariant& v) {
  // In Qt 6 a variant holding a null QString is not itself null: it passes this test and ends as
  // "" in the default case.
  if (!v.isValid() || v.isNull()) return nullptr;
  switch (v.typeId()) {
    case QMetaType::QVariantMap: {
      Json out = Json::object();
      const QVariantMap map = v.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) {
        out[it.key().toStdString()] = fromVariant(it.value());
      }
      return out;
    }
    // toList also converts a QStringList, so both types share the loop.
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      Json out = Json::array();
      for (const QVariant& item : v.toList()) out.push_back(fromVariant(item));
      return out;
    }
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
      return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return v.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return v.toDouble();
    // A type without a case is stored as its text; one that has no conversion to a string becomes
    // "", not null.
    default:
      return js(v.toString());
  }
}

}  // namespace tolva::ui
