/*
 * Cuts a web view's context menu down to editing actions each time it is about to open. The signal
 * handler trims the menu the toolkit has built, then tells the toolkit to show none if nothing is
 * left.
 */
#include "platform/shell/core/context_menu.h"

#include <webkit2/webkit2.h>

#include <vector>

#include "base/log/log.h"

namespace vumo::shell {

// A list of what stays rather than of what goes: an action not named here, including an
// application's custom one, is removed.
bool keeps_context_action(int action) {
  switch (static_cast<WebKitContextMenuAction>(action)) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

namespace {

// Removes what is not kept, then the separators left at either end or
// next to each other.
void trim(WebKitContextMenu* menu) {
  // Items are sorted into two lists first and removed afterwards, because removing one during the
  // walk would change the list being walked.
  std::vector<WebKitContextMenuItem*> keep;
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    // A separator is kept only after a kept action. From Back, separator, Copy, separator,
    // separator, Reload, this keeps Copy and one separator.
    if (separator ? keep.empty() || webkit_context_menu_item_is_separator(keep.back())
                  : !keeps_context_action(webkit_context_menu_item_get_stock_action(item))) {
      drop.push_back(item);
    } else {
      keep.push_back(item);
    }
  }
  // At most one separator can end the list, as two in a row are never kept. In the example above
  // it goes too, leaving Copy alone.
  if (!keep.empty() && webkit_context_menu_item_is_separator(keep.back())) drop.push_back(keep.back());
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
}

}  // namespace

void limit_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean {
                     trim(menu);
                     const bool empty = webkit_context_menu_get_n_items(menu) == 0;
                     log::debug("vumo_shell", "Context menu {}", empty ? "suppressed" : "limited to editing");
                     return empty;  // TRUE: no menu at all
                   }),
                   nullptr);
}

}  // namespace vumo::shell
