// The hooks the interface's end-to-end tests drive the program with, each on only when its
// variable is set: TOLVA_TEST_UI_MAP (where every visible named control is on the screen),
// TOLVA_TEST_WINDOW_LOG (every window-channel call and every key the view gets, as JSON lines)
// and TOLVA_TEST_WINDOW_CMD (a FIFO of window-channel calls made as the interface makes them).
#pragma once

#include "app/core/wire_text.hpp"

class QQuickItem;
class QQuickView;

namespace tolva::window {

class HostWindow;

void installTestHooks(QQuickView* view, HostWindow* host);
// The map's entries of the visible named controls under item: place, size, enabled and text
// (none for a field that hides what is typed).
void collectControls(QQuickItem* item, ui::Json& out);

}  // namespace tolva::window
