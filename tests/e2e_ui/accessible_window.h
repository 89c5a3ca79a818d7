// One top-level window of another process as its toolkit describes it on
// the accessibility bus (AT-SPI): which text field has the keyboard and what
// it holds, and a list's rows with the ones that are selected. GTK tells
// there the state its widgets are in, where their pixels only show it once
// drawn and leave open what changed.
//
//   AccessibleWindow chooser("Choose Audio or Video Files to Transcribe");
//   eventually([&] { return chooser.focused_text() == "/tmp/media/"; });
//   const auto files = chooser.table("Files");  // focus, rows, selection
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vumo::testing {

class AccessibleWindow {
 public:
  // The window titled `title` of whichever application shows it on the
  // session bus's accessibility bus; each read looks it up anew.
  explicit AccessibleWindow(std::string title);

  // The text of the editable text field that has the keyboard focus in the
  // window; none while no such field has it (or the window is not shown).
  std::optional<std::string> focused_text() const;

  // Whether the window shows a button of that label that can be pressed.
  bool enabled(const std::string& button) const;

  // A shown table: whether it has the keyboard focus, and its rows in the
  // order shown, each with its first cell's text and whether it is selected.
  struct Row {
    std::string name;
    bool selected = false;
  };
  struct Table {
    bool focused = false;
    std::vector<Row> rows;
  };
  // The table named `name` in the window; none while it shows no such
  // table.
  std::optional<Table> table(const std::string& name) const;

 private:
  std::string title_;
};

// The names of the rows, and those of the selected rows.
std::vector<std::string> names(const std::vector<AccessibleWindow::Row>& rows);
std::vector<std::string> selected_names(const std::vector<AccessibleWindow::Row>& rows);

}  // namespace vumo::testing
