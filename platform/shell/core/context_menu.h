// The web views' context menu: only the editing actions of the toolkit's
// default menu stay (cut, copy, paste, select all, spelling, emoji and input
// methods); navigation (back, forward, stop, reload), opening or saving
// links and media, and the inspector are removed, so that nothing in the
// menu can take a page away from its state. A menu left empty is not shown.
//
// Main thread only (GTK).
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace vumo::shell {

// Trims the context menu of `view` for as long as it lives.
void limit_context_menu(WebKitWebView* view);

// Whether a stock action (WebKitContextMenuAction) stays in the menu.
bool keeps_context_action(int action);

}  // namespace vumo::shell
