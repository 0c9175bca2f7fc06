/*
 * Picks the scene graph by asking a throwaway OpenGL context for its renderer name. A missing name
 * or a known software rasteriser selects Qt's software backend, and otherwise Qt's default stays.
 */
#include "shell/scene_graph_choice.h"

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <array>

#include "util/logging.h"

namespace veltrin::shell {
namespace {

const log::Logger kLog{"shell"};

// What the software rasterisers call themselves: Mesa's, and Windows' fallbacks.
bool drawn_in_software(const QByteArray& renderer) {
  constexpr std::array kNames{
      "llvmpipe",   "softpipe", "swrast", "Software Rasterizer", "Microsoft Basic Render",
      "GDI Generic"};
  for (const char* name : kNames) {
    // A case-sensitive substring match, since drivers add details around the name, as in "llvmpipe
    // (LLVM ...)".
    if (renderer.contains(name)) return true;
  }
  return false;
}

// Empty when no OpenGL context can be made at all.
QByteArray opengl_renderer() {
  QOpenGLContext context;
  if (!context.create()) return {};
  // A context needs a surface to become current, and no window exists yet.
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!context.makeCurrent(&surface)) return {};
  const auto* name = context.functions()->glGetString(GL_RENDERER);
  // The string belongs to OpenGL, so it is copied while the context is still current.
  QByteArray renderer(name ? reinterpret_cast<const char*>(name) : "");
  context.doneCurrent();
  return renderer;
}

}  // namespace

void choose_scene_graph() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
  const QByteArray renderer = opengl_renderer();
  // An empty name counts as no usable OpenGL and falls through to software.
  if (!renderer.isEmpty() && !drawn_in_software(renderer)) return;
  kLog.info("no graphics card: the window is composed in software",
            {{"opengl_renderer", renderer.isEmpty() ? "none" : renderer.toStdString()}});
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace veltrin::shell
