// Page to program: the bridge's messages (ready, call, log, background,
// quit), each call from the page on a thread of its own once the start-up
// hook has returned, and the hook itself.
#include <exception>
#include <type_traits>
#include <variant>

#include "shell/shell_impl.h"

namespace pixmora {

void Shell::Impl::messageThunk(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  g_autofree char* text = jsc_value_to_string(value);
  static_cast<Impl*>(data)->onMessage(text ? text : "");
}

void Shell::Impl::onMessage(std::string_view text) {
  auto message = bridge::parsePageMessage(text);
  if (!message) {
    logger.warning("bridge: " + message.error().message());
    return;
  }
  std::visit(
      [this](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, bridge::Ready>) {
          pageReady = true;
          deliver();
        } else if constexpr (std::is_same_v<M, bridge::Call>) {
          startCall(std::move(m));
        } else if constexpr (std::is_same_v<M, bridge::Log>) {
          logger.log(m.level, m.message);
        } else if constexpr (std::is_same_v<M, bridge::Background>) {
          applyBackground(m.colour);
        } else if constexpr (std::is_same_v<M, bridge::Quit>) {
          closeWindow();
        }
      },
      *message);
}

// Main thread.
void Shell::Impl::startCall(bridge::Call call) {
  std::erase_if(calls, [](const CallTask& task) { return task.done.load(); });
  CallTask& task = calls.emplace_back();
  task.thread = std::jthread([this, &task, call = std::move(call)] {
    if (waitForStartup()) {
      auto result = invoke(call.name, call.args);
      enqueue([&](bridge::Batch& batch) { batch.addReply(call.id, result); });
    }
    task.done = true;
  });
}

// False when the window closed before the hook returned.
bool Shell::Impl::waitForStartup() {
  std::unique_lock lock(startupMutex);
  startupChanged.wait(lock, [this] { return startupDone || closing; });
  return !closing;
}

bridge::CallResult Shell::Impl::invoke(const std::string& name, const nlohmann::json& args) {
  if (!options.bound) return std::unexpected(Error("no operation named " + name));
  try {
    return options.bound(name, args);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  } catch (...) {
    return std::unexpected(Error("the operation " + name + " failed"));
  }
}

// The start-up hook, on a thread of its own; calls from the page wait for it.
void Shell::Impl::startHook() {
  startupThread = std::jthread([this] {
    if (options.startup) options.startup(context, *owner, *owner);
    {
      std::lock_guard lock(startupMutex);
      startupDone = true;
    }
    startupChanged.notify_all();
  });
}

}  // namespace pixmora
