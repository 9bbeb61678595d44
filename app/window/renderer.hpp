// Which scene-graph renderer the window program draws with: the software one where OpenGL
// itself runs on the processor (Mesa's llvmpipe and its kin), where it costs a multiple of the
// processor time for the same picture; the default elsewhere. Qt's own variables, set by the
// user, choose instead: QT_QUICK_BACKEND (e.g. "software") or QSG_RHI_BACKEND (e.g. "opengl").
#pragma once

#include <QByteArray>
#include <QString>

namespace tolva::window {

enum class Renderer { qtDefault, software };

// Whether an OpenGL GL_RENDERER text names a renderer that draws on the processor.
bool isSoftwareGl(const QByteArray& glRenderer);

// The choice, given Qt's two variables as the user set them and the probe of the OpenGL
// renderer (called only when neither is set; an empty text: no OpenGL at all).
Renderer chooseRenderer(const QByteArray& quickBackend, const QByteArray& rhiBackend,
                        const auto& probe) {
  if (!quickBackend.isEmpty() || !rhiBackend.isEmpty()) return Renderer::qtDefault;
  const QByteArray gl = probe();
  return gl.isEmpty() || isSoftwareGl(gl) ? Renderer::software : Renderer::qtDefault;
}

// The OpenGL renderer of this display, from a context made and dropped at once; empty without
// one. Needs the application object.
QByteArray probeGlRenderer();

// Chooses for this process before its first window; returns what it said for the log.
QString applyRenderer();

}  // namespace tolva::window
