// Work for the GTK main thread, posted from any thread: one idle source
// drains the queued tasks, then hands the page what waits for it.
#include "shell/shell_impl.h"

namespace pixmora {

// Needs `mutex` held. At idle priority: the window's own events and
// WebKit's messages go first, and a burst of events meanwhile piles up
// into fewer, larger deliveries.
void Shell::Impl::wakeLocked() {
  if (wakeSource == 0) {
    wakeSource = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Impl::drainThunk, this, nullptr);
  }
}

// Runs `task` on the main thread; false (and `task` dropped) when the
// window is not running.
bool Shell::Impl::post(std::function<void()> task) {
  std::lock_guard lock(mutex);
  if (!running) return false;
  tasks.push_back(std::move(task));
  wakeLocked();
  return true;
}

gboolean Shell::Impl::drainThunk(gpointer data) {
  static_cast<Impl*>(data)->drain();
  return G_SOURCE_REMOVE;
}

void Shell::Impl::drain() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex);
    wakeSource = 0;
    work.swap(tasks);
  }
  for (auto& task : work) task();
  deliver();
}

}  // namespace pixmora
