// The window on Linux: GTK 3 with a WebKitGTK 4.1 web view. Everything that
// touches GTK or WebKit runs on the thread that called run(); other threads
// reach it only through dispatch() below. The window only carries texts: the
// page's requests go to Options::Receive as they come, and what the back end
// sends goes to the page as it is.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/bytes.hpp"
#include "internal/base/log.hpp"
#include "internal/base/mutex.hpp"
#include "internal/shell/page.hpp"
#include "internal/shell/shell.hpp"
#include "internal/wire/json_reader.hpp"

namespace shell {
namespace {

constexpr const char* kScheme = "glimmerdock";
constexpr std::string_view kOrigin = "glimmerdock://app";
constexpr const char* kHandlerName = "glimmerdock";
constexpr const char* kPreviewScheme = "glimmerdock-preview";

// The one way onto the UI thread, from any thread: `work` runs there from the
// main loop. Always queued, also on the UI thread itself: invoking the main
// context from another thread would run the call right there whenever the
// loop is not running. Work queued by one thread runs in the order queued.
void dispatch(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Messages on their way to the page. Any thread may queue one; the UI thread
// drains them in order, so replies and events arrive as they were sent.
struct Outbox {
  base::Mutex mu;
  std::deque<std::string> messages GUARDED_BY(mu);
  bool drainScheduled GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  WebKitWebView* view = nullptr;  // read only on the UI thread
};

// The window's widgets for work that may still be queued when it has gone:
// read and changed only on the UI thread, and cleared when the window ends.
struct Widgets {
  GtkWidget* window = nullptr;
  // Folder requests, answered one after another: the first one's dialog is
  // open while `dialog` is set.
  std::deque<FolderDone> folderRequests;
  GtkWidget* dialog = nullptr;
};

struct Window {
  const Options* options = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::shared_ptr<Widgets> widgets = std::make_shared<Widgets>();
  // Proof that a bridge message comes through the script the shell gave the
  // main frame: other frames have their own handler object without it.
  std::string token;
};

bool isAppUri(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

void drainOutbox(Outbox& outbox) {
  std::deque<std::string> batch;
  {
    base::MutexLock lock(outbox.mu);
    batch.swap(outbox.messages);
    outbox.drainScheduled = false;
    if (outbox.closed) return;
  }
  for (const auto& message : batch) {
    std::string script = "window.__glimmerdockReceive(" + message + ");";
    webkit_web_view_evaluate_javascript(outbox.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void post(const std::shared_ptr<Outbox>& outbox, std::string message) {
  {
    base::MutexLock lock(outbox->mu);
    if (outbox->closed) return;
    outbox->messages.push_back(std::move(message));
    if (outbox->drainScheduled) return;
    outbox->drainScheduled = true;
  }
  dispatch([outbox] { drainOutbox(*outbox); });
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const char* pageUri = webkit_web_view_get_uri(w.view);
  if (pageUri == nullptr || !isAppUri(pageUri)) {
    base::logLine(std::string("shell: refused a bridge message from ") +
                  (pageUri ? pageUri : "no page"));
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    base::logLine("shell: refused a bridge message that is not text");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto envelope = wire::parseJson(text);
  g_free(text);
  const boost::json::object* object =
      envelope && envelope->is_object() ? &envelope->get_object() : nullptr;
  const auto* token = object ? object->if_contains("token") : nullptr;
  const auto* message = object ? object->if_contains("message") : nullptr;
  if (token == nullptr || !token->is_string() || token->get_string() != w.token ||
      message == nullptr || !message->is_string()) {
    base::logLine("shell: refused a bridge message from outside the app's main frame");
    return;
  }
  if (!w.options->Receive) return;
  w.options->Receive(std::string(message->get_string()),
                     [outbox = w.outbox](std::string reply) { post(outbox, std::move(reply)); });
}

// A response of `status` whose body is `bytes`; release it with
// g_object_unref once the request is finished with it.
WebKitURISchemeResponse* schemeResponse(int status, const std::string& type, std::string bytes) {
  auto* body = new std::string(std::move(bytes));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
  // The stream frees the string together with itself.
  g_object_set_data_full(G_OBJECT(stream), "glimmerdock-body", body,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  g_object_unref(stream);  // the response holds it
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  return response;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  PageResponse answer =
      isAppUri(uri) ? servePage(w.options->Page, w.options->BridgeScript, method ? method : "GET",
                                webkit_uri_scheme_request_get_path(request))
                    : PageResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
  WebKitURISchemeResponse* response =
      schemeResponse(answer.Status, answer.ContentType, std::move(answer.Body));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers a preview request with `status`, never to be stored by the web
// view, and readable by the app's page.
void finishPreview(WebKitURISchemeRequest* request, int status, const std::string& type,
                   std::string bytes) {
  WebKitURISchemeResponse* response = schemeResponse(status, type, std::move(bytes));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// glimmerdock-preview://photo/NAME?size=N, asked by the app's own page: the
// picture comes from Options::Preview, later and from another thread, and
// the request waits for it.
void onPreviewRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* pageUri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  GUri* uri =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  std::string name;
  int size = 0;
  if (uri != nullptr && g_strcmp0(g_uri_get_host(uri), "photo") == 0) {
    gchar* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
    if (path != nullptr && path[0] == '/') name = path + 1;
    g_free(path);
    if (const char* query = g_uri_get_query(uri); query != nullptr) {
      if (GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
        if (auto* text = static_cast<const char*>(g_hash_table_lookup(params, "size"))) {
          size =
              static_cast<int>(std::clamp<gint64>(g_ascii_strtoll(text, nullptr, 10), 0, 100000));
        }
        g_hash_table_unref(params);
      }
    }
  }
  if (uri != nullptr) g_uri_unref(uri);
  if (view != w.view || pageUri == nullptr || !isAppUri(pageUri) || !w.options->Preview ||
      name.empty()) {
    return finishPreview(request, 404, "text/plain; charset=utf-8", "404 no such preview\n");
  }
  g_object_ref(request);
  w.options->Preview(std::move(name), size, [request](base::Result<Picture> picture) {
    dispatch([request, picture = std::move(picture)]() mutable {
      if (picture) {
        finishPreview(request, 200, picture->ContentType, std::move(picture->Bytes));
      } else {
        finishPreview(request, 404, "text/plain; charset=utf-8", picture.error().message + "\n");
      }
      g_object_unref(request);
    });
  });
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Navigations and new windows: only the app's own pages load, in place.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && isAppUri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    base::logLine(std::string("shell: ignored navigation to ") + (uri ? uri : "nothing"));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // no right-click menu
}

void onFolderResponse(GtkDialog* dialog, gint response, gpointer data);

// Opens the dialog for the first waiting request, unless one is open.
void openFolderDialog(const std::shared_ptr<Widgets>& widgets) {
  if (widgets->dialog != nullptr || widgets->folderRequests.empty()) return;
  if (widgets->window == nullptr) {
    auto done = std::move(widgets->folderRequests.front());
    widgets->folderRequests.pop_front();
    done(base::fail("shell: the window is not open"));
    return openFolderDialog(widgets);
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Choose Glimmerdock destination folder", GTK_WINDOW(widgets->window),
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
      GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, FALSE);
  gtk_file_chooser_set_show_hidden(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  widgets->dialog = dialog;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(onFolderResponse), new std::shared_ptr<Widgets>(widgets),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Widgets>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// The user closed the dialog: answer its request and open the next one.
void onFolderResponse(GtkDialog* dialog, gint response, gpointer data) {
  const std::shared_ptr<Widgets> widgets = *static_cast<std::shared_ptr<Widgets>*>(data);
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  widgets->dialog = nullptr;
  auto done = std::move(widgets->folderRequests.front());
  widgets->folderRequests.pop_front();
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `data`
  done(std::move(chosen));
  openFolderDialog(widgets);
}

// Ctrl+C in a terminal gets a word; a service manager's SIGTERM ends the
// window quietly.
gboolean onSignal(gpointer interrupted) {
  if (interrupted != nullptr) {
    std::fputs("\nCtrl+C detected. Shutting down...\n", stderr);
    std::fflush(stderr);
  }
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

std::string newToken() {
  auto token = base::randomHex(16);
  return token ? *token : std::to_string(g_random_int()) + std::to_string(g_get_monotonic_time());
}

// Wraps the main frame's message handler so that every message carries the
// token. It runs before any of the page's scripts and only in the top frame.
std::string tokenScript(const std::string& token) {
  return "(function () {\n"
         "  const handler = window.webkit && window.webkit.messageHandlers &&\n"
         "      window.webkit.messageHandlers.glimmerdock;\n"
         "  if (!handler || window.top !== window) return;\n"
         "  const send = handler.postMessage.bind(handler);\n"
         "  const token = \"" +
         token +
         "\";\n"
         "  Object.defineProperty(handler, \"postMessage\", {\n"
         "    value: (text) => send(JSON.stringify({ token, message: String(text) })),\n"
         "  });\n"
         "})();\n";
}

}  // namespace

base::Status run(const Options& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return base::fail(std::string("shell: cannot open display ") +
                      (display && *display ? display : "(DISPLAY is not set)"));
  }
  Window w;
  w.options = &options;
  w.token = newToken();

  WebKitWebContext* context = webkit_web_context_get_default();
  // One local page that never navigates away: nothing is worth caching.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, &w, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPreviewScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPreviewScheme);
  webkit_web_context_register_uri_scheme(context, kPreviewScheme, onPreviewRequest, &w, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::glimmerdock", G_CALLBACK(onScriptMessage),
                   &w);
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
  WebKitUserScript* wrapper =
      webkit_user_script_new(tokenScript(w.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, wrapper);
  webkit_user_script_unref(wrapper);

  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is a few lists and forms, which the CPU draws at once. Drawing
  // them with GL makes the web process keep GL buffers and, where there is no
  // GPU, Mesa's software renderer with its threads and compiled shaders: about
  // 70 MiB more, for nothing the page shows.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA background{options.Background.Red / 255.0, options.Background.Green / 255.0,
                     options.Background.Blue / 255.0, options.Background.Alpha / 255.0};
  webkit_web_view_set_background_color(w.view, &background);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(onDecidePolicy), &w);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(onContextMenu), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), options.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), options.Width, options.Height);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(w.window), TRUE);
  gtk_window_set_icon_name(GTK_WINDOW(w.window), "glimmerdock");
  GdkScreen* screen = gtk_widget_get_screen(w.window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w.window, rgba);
  gtk_widget_set_app_paintable(w.window, TRUE);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  w.widgets->window = w.window;
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer widgets) {
                     static_cast<Widgets*>(widgets)->window = nullptr;
                   }),
                   w.widgets.get());

  w.outbox->view = w.view;
  if (options.Port) {
    base::MutexLock lock(options.Port->mu);
    options.Port->deliver = [outbox = w.outbox](std::string message) {
      post(outbox, std::move(message));
    };
    options.Port->present = [widgets = w.widgets] {
      dispatch([widgets] {
        if (widgets->window != nullptr) gtk_window_present(GTK_WINDOW(widgets->window));
      });
    };
    options.Port->chooseFolder = [widgets = w.widgets](FolderDone done) {
      dispatch([widgets, done = std::move(done)]() mutable {
        widgets->folderRequests.push_back(std::move(done));
        openFolderDialog(widgets);
      });
    };
  }
  static int interruptMark;
  guint interrupt = g_unix_signal_add(SIGINT, onSignal, &interruptMark);
  guint terminate = g_unix_signal_add(SIGTERM, onSignal, nullptr);

  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  if (options.Startup) options.Startup(std::make_shared<relayclient::Context>());
  webkit_web_view_load_uri(w.view, (std::string(kOrigin) + "/").c_str());
  gtk_main();

  g_source_remove(interrupt);
  g_source_remove(terminate);
  if (options.Port) {
    base::MutexLock lock(options.Port->mu);
    options.Port->deliver = nullptr;
    options.Port->chooseFolder = nullptr;
    options.Port->present = nullptr;
  }
  {
    base::MutexLock lock(w.outbox->mu);
    w.outbox->closed = true;
  }
  // Requests still waiting for a dialog get their answer: the window is gone.
  w.widgets->window = nullptr;
  w.widgets->dialog = nullptr;
  auto waiting = std::exchange(w.widgets->folderRequests, {});
  for (auto& done : waiting) done(base::fail("shell: the window is not open"));
  return {};
}

}  // namespace shell
