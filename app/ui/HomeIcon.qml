// A small filled house.
import QtQuick

Item {
  property color color: "black"
  width: 14
  height: 14
  Rectangle {
    width: 9; height: 9
    x: 2.5; y: 1.5
    rotation: 45
    color: parent.color
    antialiasing: true
  }
  Rectangle { x: 3; y: 6; width: 8; height: 7; color: parent.color }
}
