// Files dropped anywhere on the web view.
//
// WebKit fetches a drag's URI list while the drag hovers or at the drop, and
// reports the drop itself separately, in either order. FileDrops joins the
// two for the drag now over the view and delivers the local paths (with the
// drop point) once per drop; a drop of nothing local delivers nothing. The
// web view never opens the files itself (the runtime script refuses the
// page's default). Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrix {

class FileDrops {
 public:
  using Deliver = std::function<void(int x, int y, const std::vector<std::string>& paths)>;

  explicit FileDrops(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~FileDrops();
  FileDrops(const FileDrops&) = delete;
  FileDrops& operator=(const FileDrops&) = delete;

  // Follows the drags over `view`; this object must outlive it.
  void connect(WebKitWebView* view);

 private:
  // The drag now over the view, its paths and where it was dropped. The
  // record holds a reference on the drag's context, so no later drag can
  // be given the same address while it is followed.
  struct Drop {
    GdkDragContext* drag = nullptr;  // owned reference
    std::vector<std::string> paths;
    bool hasPaths = false;
    std::optional<std::pair<gint, gint>> droppedAt;
    bool delivered = false;
  };

  void dataReceived(GdkDragContext* drag, GtkSelectionData* data);
  void dropped(GdkDragContext* drag, gint x, gint y);
  // The record of `drag`, new when another drag was followed until now.
  Drop& follow(GdkDragContext* drag);
  void forget();
  void deliver();

  Deliver deliver_;
  Drop drop_;
};

}  // namespace tovrix
