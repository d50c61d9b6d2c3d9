// The web window on Linux: GTK 3 and WebKitGTK 4.1. The page is served from
// memory under the host's scheme (never registered as a "local" scheme, which
// blanks the page), and the window shows only what the host allows.
//
// Messages from the page: the page calls window.__kelvoranNative.post(text),
// which posts the text to its own window; a relay script in a world of its own,
// injected into the top frame only, takes messages whose source is that window
// and whose origin is the page's, and hands them to the "kelvoran" script
// message handler, which exists in that world alone. A frame of another origin
// can neither reach the handler nor pass the relay's check.
//
// GLib, GTK and WebKit write their messages to the host's toolkit log.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/web_window.hpp"

namespace kelvoran::platform {
namespace {

constexpr const char* kBridgeWorld = "kelvoran-bridge";

// In the page's own world: how the page sends. The text goes to the page's own window only.
constexpr const char* kSenderScript = R"JS(
Object.defineProperty(window, '__kelvoranNative', {value: Object.freeze({
  post(text) { window.postMessage({kelvoranBridge: String(text)}, window.location.origin); }
})});
)JS";

// In the bridge's world: hands on what the page's own window posted, from the page's origin only.
std::string RelayScript(const std::string& origin) {
  return R"JS(
(() => {
  const own = ')JS" + origin + R"JS(';
  if (window.location.origin !== own) return;
  const handler = window.webkit.messageHandlers.kelvoran;
  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== own) return;
    const data = event.data;
    if (data !== null && typeof data === 'object' && typeof data.kelvoranBridge === 'string') {
      handler.postMessage(data.kelvoranBridge);
    }
  });
})();
)JS";
}

// The toolkit log the first window was given: GLib's writer is the process's.
std::atomic<ToolkitLog> toolkit_log{nullptr};

// GLib's structured messages (GTK's and WebKit's among them) go to the toolkit log.
GLogWriterOutput WriteGlibMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length < 0 && fields[i].value != nullptr) {
      if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    }
  }
  ToolkitLevel to = ToolkitLevel::kDebug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    to = ToolkitLevel::kError;
  } else if (level & G_LOG_LEVEL_WARNING) {
    to = ToolkitLevel::kWarning;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    to = ToolkitLevel::kInfo;
  }
  if (const ToolkitLog log = toolkit_log.load()) log(to, domain, message);
  return G_LOG_WRITER_HANDLED;
}

// Runs `fn` on the GTK main thread.
void OnMainThread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct Window final : WebWindow {
  const WebWindowOptions& options;
  WebWindowHost& host;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Cleared once the window has gone: scripts still on their way are dropped.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  bool loaded_once = false;

  Window(const WebWindowOptions& o, WebWindowHost& h) : options(o), host(h) {}

  std::function<void(const std::string&)> ScriptRunner() override {
    return [alive = alive, w = this](const std::string& script) {
      OnMainThread([alive, w, script] {
        if (!*alive || !w->view) return;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      });
    };
  }

  void Unminimise() override {
    OnMainThread([this] {
      if (window) gtk_window_deiconify(GTK_WINDOW(window));
    });
  }
  void Show() override {
    OnMainThread([this] {
      if (!window) return;
      gtk_widget_show(window);
      gtk_window_present(GTK_WINDOW(window));
    });
  }

  std::optional<std::string> AskSavePath(const SaveDialog& dialog) override {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen = answer->get_future();
    OnMainThread([this, dialog, answer] {
      GtkFileChooserNative* native =
          gtk_file_chooser_native_new(dialog.title.c_str(), window ? GTK_WINDOW(window) : nullptr,
                                      GTK_FILE_CHOOSER_ACTION_SAVE, dialog.accept.c_str(), dialog.cancel.c_str());
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, dialog.suggested_name.c_str());
      std::optional<std::string> path;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
        if (char* file = gtk_file_chooser_get_filename(chooser)) {
          path = file;
          g_free(file);
        }
      }
      g_object_unref(native);
      answer->set_value(std::move(path));
    });
    return chosen.get();
  }

  void RunScript(const std::string& body, std::function<void(bool, std::string)> done) override {
    auto* cb = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(bool, std::string)>> fn(static_cast<std::function<void(bool, std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            (*fn)(false, error ? error->message : "script failed");
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          (*fn)(true, text ? text : "null");
          g_free(text);
          g_object_unref(value);
        },
        cb);
  }

  void Snapshot(const std::string& png_path, std::function<void(bool)> done) override {
    struct Ctx {
      std::string path;
      std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          bool ok = false;
          if (surface) {
            ok = cairo_surface_write_to_png(surface, c->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          if (error) g_error_free(error);
          c->done(ok);
        },
        new Ctx{png_path, std::move(done)});
  }

  std::pair<int, int> Size() override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return {w, h};
  }

  void Close() override {
    if (window) gtk_widget_destroy(window);
  }

  static void ServeAsset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto file = self->host.Asset(path ? path : "/");
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
    webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The host says which addresses are shown; every other navigation is refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* self = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = raw ? raw : "";
    if (self->host.Navigate(address, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    if (text) {
      self->host.Message(text);
      g_free(text);
    }
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_FINISHED || self->loaded_once) return;
    self->loaded_once = true;
    self->host.Loaded(*self);
  }
};

Status RunWindow(const WebWindowOptions& options, WebWindowHost& host, ToolkitLog log) {
  static std::once_flag glib_log;
  std::call_once(glib_log, [log] {
    toolkit_log = log;
    g_log_set_writer_func(&WriteGlibMessage, nullptr, nullptr);
  });
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display for the window");

  Window w(options, host);

  WebKitWebsiteDataManager* data_manager =
      options.data_directory.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", (options.data_directory + "/data").c_str(),
                                            "base-cache-directory", (options.data_directory + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  // One page that is never left: no cache of earlier pages or their resources is kept.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, options.scheme.c_str(), &Window::ServeAsset, &w, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::kelvoran", G_CALLBACK(&Window::OnScriptMessage), &w);
  webkit_user_content_manager_register_script_message_handler_in_world(content, "kelvoran", kBridgeWorld);
  WebKitUserScript* sender = webkit_user_script_new(kSenderScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  const std::string relay_source = RelayScript(options.origin);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, sender);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(sender);
  webkit_user_script_unref(relay);

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // The page is text and a few controls: drawn by the processor it looks the same, and the
  // web process keeps no GL compositor (about 70 MB less where GL is rendered in software).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA background = {options.background_rgba[0] / 255.0, options.background_rgba[1] / 255.0,
                              options.background_rgba[2] / 255.0, options.background_rgba[3] / 255.0};
  webkit_web_view_set_background_color(w.view, &background);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(&Window::OnLoadChanged), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Window::OnDecidePolicy), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(w.window), TRUE);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   &w);

  host.Opened(w);

  gtk_widget_show_all(w.window);
  webkit_web_view_load_uri(w.view, options.start_address.c_str());
  gtk_main();

  // The window is gone: stop delivering to the page before the view goes away.
  *w.alive = false;
  host.Closed();
  w.view = nullptr;
  g_object_unref(content);
  g_object_unref(context);
  g_object_unref(data_manager);
  return {};
}

}  // namespace
}  // namespace kelvoran::platform

extern "C" __attribute__((visibility("default"))) void kelvoran_window_run(kelvoran::platform::WebWindowCall& call) {
  call.result = kelvoran::platform::RunWindow(*call.options, *call.host, call.toolkit_log);
}
