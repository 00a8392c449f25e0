// Program to page: the events and call replies queued in the outbox go to
// the page in one evaluated script per delivery, one delivery at a time.
#include "shell/shell_impl.h"

namespace pixmora {

namespace {

// Delivery buffers up to this size are kept between deliveries.
constexpr std::size_t kKeptScriptBytes = 4 << 20;

}  // namespace

// Main thread: hands everything queued to the page in one script. While a
// delivery is being evaluated, items wait: its completion comes back here
// and sends all that arrived meanwhile together, so the batches grow with
// the page's load instead of queueing up scripts.
void Shell::Impl::deliver() {
  std::string& script = sending;
  {
    std::lock_guard lock(mutex);
    if (delivering || outbox.empty()) return;
    outbox.takeScript(script);
    // Without a document whose bridge reported, nobody listens and no
    // call can be waiting: the items are dropped.
    if (!pageReady || !view) return;
    delivering = true;
  }
  // WebKit copies the script before this returns; the buffer is reused.
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      "pixmora://bridge", nullptr, &Impl::deliveredThunk, this);
  // A burst's buffer is kept for the next one, but not a huge one.
  if (script.capacity() > kKeptScriptBytes) std::string().swap(script);
}

void Shell::Impl::deliveredThunk(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  // The script's value is not used; only whether it ran.
  [[maybe_unused]] g_autoptr(JSCValue) value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  auto* impl = static_cast<Impl*>(data);
  if (error) impl->logger.warning(std::string("bridge: a delivery to the page failed: ") + error->message);
  {
    std::lock_guard lock(impl->mutex);
    impl->delivering = false;
  }
  impl->deliver();
}

}  // namespace pixmora
