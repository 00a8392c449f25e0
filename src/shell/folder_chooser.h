// FolderChooser: the modal folder chooser that Shell::selectDirectory()
// shows on the window (folders only, no title, no start directory, hidden
// files not shown), and the place where the thread that asked waits for its
// answer.
//
// Threads: open() runs on the GTK main thread; Wait::wait() on the asking
// thread, never the main one; Wait::complete() from either. The dialog holds
// its Wait alive until the dialog is gone; the asking thread holds it too.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace pixmora {

class FolderChooser {
 public:
  // Where a thread waiting for the chooser gets its answer: the path, "" when
  // cancelled, or an error. The first answer wins; later ones (the dialog
  // going away after its response, the window closing) are ignored.
  class Wait {
   public:
    void complete(Result<std::string> value);
    Result<std::string> wait();

   private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<Result<std::string>> answer_;  // guarded by mutex_
  };

  // Shows the chooser on `parent`; `wait` is answered once the user has
  // chosen or cancelled, or the dialog is destroyed with its parent.
  static void open(GtkWindow* parent, const std::shared_ptr<Wait>& wait);
};

}  // namespace pixmora
