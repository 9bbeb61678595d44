// The renderer choice: Qt's variables first, then what the OpenGL driver calls itself.
#include "app/window/renderer.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace tolva::window {

// The choice runs from applyRenderer through chooseRenderer, which calls the probe only when both
// Qt variables are empty, and the probe's text is then matched here without regard to case. Only
// the software choice changes Qt's setting; the other outcomes leave it alone and differ just in
// the log text.
bool isSoftwareGl(const QByteArray& glRenderer) {
  const QByteArray r = glRenderer.toLower();
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader",
                           "lavapipe", "microsoft basic render"}) {
    if (r.contains(name)) return true;
  }
  return false;
}

QByteArray probeGlRenderer() {
  QOpenGLContext context;
  if (!context.create()) return {};
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
  const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  // The bytes are copied while the context is current, because the driver's string belongs to that
  // context.
  QByteArray out = text != nullptr ? QByteArray(text) : QByteArray();
  context.doneCurrent();
  return out;
}

QString applyRenderer() {
  QByteArray gl;
  const Renderer r = chooseRenderer(qgetenv("QT_QUICK_BACKEND"), qgetenv("QSG_RHI_BACKEND"), [&] {
    gl = probeGlRenderer();
    return gl;
  });
  if (r == Renderer::software) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return QStringLiteral("tolva-app: software renderer (OpenGL: %1)")
        .arg(gl.isEmpty() ? QStringLiteral("none") : QString::fromUtf8(gl));
  }
  // An empty text here means the probe never ran: had it run and found nothing, the choice would
  // have been software.
  if (gl.isEmpty()) return QStringLiteral("tolva-app: renderer as Qt's variables say");
  return QStringLiteral("tolva-app: default renderer (OpenGL: %1)").arg(QString::fromUtf8(gl));
}

}  // namespace tolva::window
