/*
 * Shows a GTK folder dialog and hands its outcome to a thread blocked in Wait::wait. The response
 * and destroy handlers both end in Wait::complete, which keeps the first answer, so the waiting
 * thread is released whether the user answers or the dialog is destroyed.
 */
#include "shell/folder_chooser.h"

#include <utility>

namespace pixmora {

namespace {

void responseThunk(GtkDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<FolderChooser::Wait*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (chosen) path = chosen;
  }
  // Must come before the destroy call, which runs destroyThunk: its empty answer would otherwise
  // win over the chosen path.
  wait->complete(std::move(path));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void destroyThunk(GtkWidget*, gpointer data) { static_cast<FolderChooser::Wait*>(data)->complete(std::string()); }

}  // namespace

void FolderChooser::Wait::complete(Result<std::string> value) {
  {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_ = std::move(value);
  }
  answered_.notify_all();
}

Result<std::string> FolderChooser::Wait::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers an answer given before the wait began as well as spurious wake-ups.
  answered_.wait(lock, [this] { return answer_.has_value(); });
  return *answer_;
}

void FolderChooser::open(GtkWindow* parent, const std::shared_ptr<Wait>& wait) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The dialog holds the waiter alive until it is gone.
  auto* held = new std::shared_ptr<Wait>(wait);
  g_signal_connect(dialog, "response", G_CALLBACK(&responseThunk), held->get());
  g_signal_connect(dialog, "destroy", G_CALLBACK(&destroyThunk), held->get());
  // The handlers get a bare Wait pointer. This data is released when the dialog is finalized,
  // after its destroy signal, so the pointer stays valid in both.
  g_object_set_data_full(G_OBJECT(dialog), "pixmora-wait", held,
                         [](gpointer p) { delete static_cast<std::shared_ptr<Wait>*>(p); });
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace pixmora
