// The interface's texts for bindings: reading the language makes every text follow its change.
pragma Singleton
import QtQuick
import Tolva

QtObject {
  function tr(key, values) {
    void Tolva.lang
    return L.tr(key, values || {})
  }
}
