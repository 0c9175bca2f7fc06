#pragma once

namespace veltrin::shell {

// Where OpenGL is drawn by the processor (no graphics card: virtual machines, remote desktops,
// servers), the window is composed by Qt's software scene graph instead: through an OpenGL drawn
// in software every frame of motion on the page cost several cores, with the software scene
// graph a fraction of one. A choice made in the environment (QT_QUICK_BACKEND) stands. Call it
// after the application object exists and before the first window.
void choose_scene_graph();

}  // namespace veltrin::shell
