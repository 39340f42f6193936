/*
 * Opens a frameless GTK window around one WebKit view, serves the page under its own URI scheme
 * and answers the messages it posts. run() prepares the environment, builds a LauncherShell and
 * stays in the GTK main loop until the window is destroyed. A message passes from
 * on_script_message to handle_message, which answers at once or gives the call to a detached
 * thread whose result returns through on_worker_reply. Events go the other way, from a queue
 * emptied on the main loop into the page as script. Workers reach GTK and WebKit only through
 * main-loop callbacks.
 */
#include "host/shell/shell.hpp"

#include "host/bridge_message.hpp"
#include "host/commands.hpp"
#include "host/event_queue.hpp"
#include "host/navigation.hpp"
#include "host/page_files.hpp"
#include "host/platform/platform.hpp"
#include "host/shell/gtk/bridge_script.hpp"
#include "host/shell/window_icon.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace morvane::shell {
namespace {

// Size of the web view, not of the window: the window cannot be resized, so GTK fits it to the
// size the view requests.
constexpr int window_width = 900;
constexpr int window_height = 572;
constexpr const char* window_title = "MorvaneRO Launcher";
constexpr const char* program_name = "morvane-launcher";

#ifdef NDEBUG
constexpr bool release_build = true;
#else
constexpr bool release_build = false;
#endif

// Static storage is required: the pixbuf made in make_window points at these bytes and does not
// copy them.
constexpr auto icon_pixels = window_icon_rgba();

// The last mouse button the web view saw go down, kept so that a drag the page
// asks for can start from the press that caused it.
struct ButtonPress {
    bool down = false;
    guint button = 0;
    int x_root = 0;
    int y_root = 0;
    guint32 time = 0;
};

class LauncherShell;

// A worker's answer on its way back to the main thread.
struct PendingReply {
    // Not owned. run() never deletes the shell, so this pointer holds even when the answer comes
    // after the window closed.
    LauncherShell* shell;
    // This and the context are references taken in start_worker and dropped in on_worker_reply,
    // since WebKit's own may end when the signal handler returns.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    Reply result;
};

// Holds the window, the view and the bridge state for one run. GTK passes the object back to the
// static callbacks as `self`; where a callback has an unnamed gpointer, nullptr was connected
// because it needs no state.
class LauncherShell final : public HostApp {
public:
    explicit LauncherShell(const ShellOptions& options) : m_options(options), m_token(make_bridge_token()) {}

    [[nodiscard]] Result<void> build();
    void show() { gtk_widget_show_all(m_window); }
    [[nodiscard]] int exit_status() const { return m_exit_status; }
    [[nodiscard]] int workers_in_flight() const { return m_workers_in_flight.load(); }

    void emit_event(std::string_view event, std::string payload_json) override;
    void request_exit(int status) override;

private:
    [[nodiscard]] WebKitWebContext* make_context();
    [[nodiscard]] Result<WebKitUserContentManager*> make_content_manager();
    void make_window();

    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void run_window_action(WindowAction action);
    void start_worker(Call call, WebKitScriptMessageReply* reply, JSCContext* context);
    void drain_events();

    static void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Reply& result);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_worker_reply(gpointer pending);
    static gboolean on_drain_events(gpointer self);
    static gboolean on_close_window(gpointer self);
    static void on_page_request(WebKitURISchemeRequest* request, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static gboolean on_button_event(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static void on_realize(GtkWidget* window, gpointer);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

    ShellOptions m_options;
    // Made once per run: make_content_manager puts it into the injected script and handle_message
    // has each message checked against it.
    std::string m_token;
    // Both pointers become null in on_destroy while late callbacks may still come, so code reached
    // from the main loop tests them before use.
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    ButtonPress m_press;
    EventQueue m_events;
    // Counts calls from start_worker until on_worker_reply has answered them. run() reads it after
    // the main loop to choose how the process ends.
    std::atomic<int> m_workers_in_flight{0};
    int m_exit_status = 0;
};

// The caller owns the returned context. The scheme is registered before any view exists, so the
// first load of the start page already finds its handler.
WebKitWebContext* LauncherShell::make_context()
{
    // Ephemeral: no cookies, caches or local storage are written to disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, nullptr, nullptr);
    // Secure so the page is a secure context, CORS-enabled so its own
    // scripts load as same-origin. Never "local": that would open file: URLs.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (m_options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return context;
}

// The only step of build() that can fail. On success the caller owns the manager, with the message
// handler connected and the bridge script added.
Result<WebKitUserContentManager*> LauncherShell::make_content_manager()
{
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    std::string handler(bridge_handler_name);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr)) {
        g_object_unref(manager);
        return fail("Couldn't register the page bridge");
    }
    // The part after "::" is the signal detail: with the handler name "morvane" the callback runs
    // for messages posted to that handler and for no other.
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), this);

    // The bridge goes only into the top frame and only into our own pages.
    std::string own_pages = std::string(page_origin) + "/*";
    // WebKit reads the list up to the null entry and copies what it needs, so these local strings
    // may end with the function.
    const gchar* allow_list[] = {own_pages.c_str(), nullptr};
    auto source = bridge_script(m_token);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return manager;
}

// Needs m_view, so build() creates the view first. Adding it to the window hands over its floating
// reference: the window owns the view from then on, and destroying the window releases it.
void LauncherShell::make_window()
{
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, window_title);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // Four bytes per pixel, 8 bits per sample, rows without padding: an icon 32 pixels wide would
    // have rows of 32 * 4 = 128 bytes. There is no destroy callback because the pixels are static.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(icon_pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
                                               window_icon_size, window_icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    // The allowed window functions can be set only once a GdkWindow exists, which is when
    // "realize" fires.
    g_signal_connect(m_window, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

    gtk_widget_set_size_request(GTK_WIDGET(m_view), window_width, window_height);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
}

// Runs once, before show(). The content manager comes first, so a failure returns before a
// context, view or window has been made.
Result<void> LauncherShell::build()
{
    auto manager = make_content_manager();
    if (!manager)
        return fail(std::move(manager).error());
    WebKitWebContext* context = make_context();
    WebKitSettings* settings = webkit_settings_new();
    // Software rendering: the page is a still picture with a progress bar, and
    // GL costs memory in every helper process.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The context, the content manager and the automation flag can be given only at construction,
    // hence g_object_new with properties. The view takes its own references, so the three local
    // ones are dropped right after.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          *manager, "settings", settings, "is-controlled-by-automation",
                                          m_options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(*manager);
    g_object_unref(context);

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_event), this);
    g_signal_connect(m_view, "button-release-event", G_CALLBACK(on_button_event), this);
    g_signal_connect(m_view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    make_window();
    std::string start(page_start_url);
    // Loading comes last, when the policy handler is connected and the view sits in its window, so
    // even the first navigation passes through on_decide_policy.
    webkit_web_view_load_uri(m_view, start.c_str());
    return {};
}

// May be called from a worker: it touches the queue and g_idle_add, which is thread-safe, but not
// the view. An idle callback is added only when push asks for one; otherwise the event waits for a
// drain already due.
void LauncherShell::emit_event(std::string_view event, std::string payload_json)
{
    if (m_events.push(std::string(event), std::move(payload_json)) == EventQueue::Drain::schedule_now)
        g_idle_add(on_drain_events, this);
}

// Main thread only. The batch is taken before the checks, so events are dropped, not kept, when
// the window is gone or another page is loaded. An empty batch is normal: on_worker_reply may have
// drained the queue before the idle callback ran.
void LauncherShell::drain_events()
{
    auto batch = m_events.take_all();
    if (batch.empty() || !m_view)
        return;
    const char* uri = webkit_web_view_get_uri(m_view);
    if (!uri || !is_own_page(uri))
        return;
    auto script = event_delivery_script(batch);
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void LauncherShell::request_exit(int status)
{
    m_exit_status = status;
    // The command answers first; the window closes on the next turn of the loop.
    g_idle_add(on_close_window, this);
}

// An error rejects the promise the page holds, and a result resolves it with JSON text that the
// bridge script parses. Each message must get exactly one reply.
void LauncherShell::send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Reply& result)
{
    if (!result) {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        return;
    }
    JSCValue* value = jsc_value_new_string(context, result->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// Checks in order the page and the value type, then the text and its token, then the command and
// its arguments. A failure at any stage is answered with an error, so the page's promise does not
// stay open.
void LauncherShell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply)
{
    JSCContext* context = jsc_value_get_context(value);
    // After on_destroy the view is null, so a late message is refused like one from a foreign
    // page.
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    if (!uri || !is_own_page(uri) || !jsc_value_is_string(value))
        return send_reply(reply, context, fail("Refused: the message did not come from the launcher page"));
    gchar* text = jsc_value_to_string(value);
    auto message = parse_bridge_message(text, m_token);
    g_free(text);
    if (!message)
        return send_reply(reply, context, fail(std::move(message).error()));

    if (auto* action = std::get_if<WindowAction>(&*message)) {
        run_window_action(*action);
        // Window actions have no result: the JSON text "null" makes the page's promise resolve
        // with null.
        return send_reply(reply, context, std::string("null"));
    }
    auto& request = std::get<InvokeRequest>(*message);
    auto call = prepare_call(request.command, request.args);
    if (!call)
        return send_reply(reply, context, fail(std::move(call).error()));
    if (call->run_on == RunOn::worker)
        return start_worker(std::move(*call), reply, context);
    // Runs on the main thread, so the window neither draws nor takes input until the call returns.
    // Slow commands belong on RunOn::worker.
    send_reply(reply, context, call->run(*this));
}

void LauncherShell::run_window_action(WindowAction action)
{
    if (!m_window)
        return;
    switch (action) {
    case WindowAction::minimize:
        gtk_window_iconify(GTK_WINDOW(m_window));
        break;
    case WindowAction::close:
        // Closes as the window manager's button would: the request is handled from the main loop,
        // so the reply to the page is sent before on_destroy runs.
        gtk_window_close(GTK_WINDOW(m_window));
        break;
    case WindowAction::start_dragging:
        // Only while the press that asked for it is still held.
        if (m_press.down && m_press.button == GDK_BUTTON_PRIMARY) {
            // The window manager takes the pointer for the move and the release may never reach
            // the view. Clearing the flag here keeps a later request from starting a drag with
            // this old press.
            m_press.down = false;
            gtk_window_begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(m_press.button), m_press.x_root,
                                       m_press.y_root, m_press.time);
        }
        break;
    case WindowAction::toggle_maximize:
        // The window is neither resizable nor maximizable.
        break;
    }
}

// Takes its own references to the reply and the context, because the answer is sent after the
// signal handler has returned.
void LauncherShell::start_worker(Call call, WebKitScriptMessageReply* reply, JSCContext* context)
{
    auto* pending = new PendingReply{this, webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(context)), Reply{}};
    // Counted before the thread exists, so run() cannot see zero while a call is starting.
    // on_worker_reply takes it back on both the normal and the failed path.
    ++m_workers_in_flight;
    try {
        std::thread([this, pending, run = std::move(call.run)] {
            try {
                // An exception leaving a thread's function would end the process, so a standard
                // exception becomes an error reply.
                pending->result = run(*this);
            } catch (const std::exception& error) {
                pending->result = fail(std::string("Unexpected failure: ") + error.what());
            }
            // The worker's last use of `pending`. The main thread owns the default context while
            // gtk_main runs, so the callback is queued there and then frees the object.
            g_main_context_invoke(nullptr, on_worker_reply, pending);
        }).detach();
    } catch (const std::system_error& error) {
        pending->result = fail(std::string("Couldn't start a worker thread: ") + error.what());
        // No thread started, so nothing else holds `pending`. Calling the callback directly, still
        // on the main thread, sends the error, lowers the count and frees the object.
        on_worker_reply(pending);
    }
}

// Sends the answer and releases what start_worker took. Draining first matters because idle
// callbacks have lower priority than this one, so a queued on_drain_events could otherwise run
// after the reply.
gboolean LauncherShell::on_worker_reply(gpointer data)
{
    auto* pending = static_cast<PendingReply*>(data);
    // Events the run emitted before it answered reach the page first.
    pending->shell->drain_events();
    send_reply(pending->reply, pending->context, pending->result);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    // Must precede the delete, since the shell is reached through `pending`.
    --pending->shell->m_workers_in_flight;
    delete pending;
    return G_SOURCE_REMOVE;
}

gboolean LauncherShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer self)
{
    static_cast<LauncherShell*>(self)->handle_message(value, reply);
    // TRUE tells WebKit the message is handled, even when the reply itself comes later from a
    // worker.
    return TRUE;
}

gboolean LauncherShell::on_drain_events(gpointer self)
{
    static_cast<LauncherShell*>(self)->drain_events();
    return G_SOURCE_REMOVE;
}

gboolean LauncherShell::on_close_window(gpointer self)
{
    auto* shell = static_cast<LauncherShell*>(self);
    // Null when the window went first, for instance when two exit requests were queued: the first
    // destroys it and the second finds nothing to do.
    if (shell->m_window)
        gtk_widget_destroy(shell->m_window);
    return G_SOURCE_REMOVE;
}

// Serves one file of the page. A foreign URI, a missing path and an unknown file get the same
// answer: status 404 with the 10 bytes "Not found" and a newline as text/plain.
void LauncherShell::on_page_request(WebKitURISchemeRequest* request, gpointer)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = uri && path && is_own_page(uri) ? load_page_file(path) : fail("Not found");
    std::string body = file ? std::move(file->body) : "Not found\n";
    std::string type = file ? std::string(file->content_type) : "text/plain";

    // g_bytes_new copies the body, so the stream may be read after this function has returned and
    // `body` is gone.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, file ? 200 : 404, file ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy(content_security_policy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", (type + "; charset=utf-8").c_str());
    // The response takes over the headers, so they are not released below with the response,
    // stream and bytes.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit, which loads a response whose
// type it can show.
gboolean LauncherShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Nothing is ever downloaded to disk.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    // A middle click counts as asking for a new window. With Ctrl held the modifiers are 4 and the
    // mask is 4 | 1 = 5, so 4 & 5 = 4 sets the third value; Caps Lock alone, 2, gives 0.
    NavigationRequest request{
        uri ? uri : "",
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
            webkit_navigation_action_get_mouse_button(action) == GDK_BUTTON_MIDDLE,
        (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0,
        webkit_navigation_action_is_user_gesture(action) != FALSE,
    };
    switch (decide_navigation(request)) {
    case NavigationVerdict::load:
        webkit_policy_decision_use(decision);
        break;
    case NavigationVerdict::open_externally:
        webkit_policy_decision_ignore(decision);
        (void)platform::open_url(uri);
        break;
    case NavigationVerdict::refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
}

// Handles press and release and returns FALSE so that the page still receives both. A later press
// replaces the record: with button 1 held and button 3 pressed, it names button 3, and releasing
// button 1 leaves it unchanged.
gboolean LauncherShell::on_button_event(GtkWidget*, GdkEventButton* event, gpointer self)
{
    auto& press = static_cast<LauncherShell*>(self)->m_press;
    if (event->type == GDK_BUTTON_RELEASE) {
        if (event->button == press.button)
            press.down = false;
        return FALSE;
    }
    press = {true, event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
    return FALSE;
}

gboolean LauncherShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    // TRUE stops WebKit from showing its context menu.
    return TRUE;
}

void LauncherShell::on_realize(GtkWidget* window, gpointer)
{
    // No maximize and no resize from the window manager either.
    gdk_window_set_functions(gtk_widget_get_window(window),
                             static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
}

// Every way of closing the window ends here. The pointers are cleared before the loop stops, so
// callbacks still to come see that the window is gone.
void LauncherShell::on_destroy(GtkWidget*, gpointer self)
{
    auto* shell = static_cast<LauncherShell*>(self);
    shell->m_window = nullptr;
    shell->m_view = nullptr;
    gtk_main_quit();
}

void LauncherShell::on_view_close(WebKitWebView*, gpointer self)
{
    // A WebDriver session that ends closes its browsing context: the window.
    on_close_window(self);
}

void LauncherShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer)
{
    // The page draws the whole window, its close button included: without it
    // the player would face an empty frameless window. Start it again.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        webkit_web_view_reload(view);
}

// Connected only when automation is allowed. The session asks for a view through
// "create-web-view", which gets the shell as `self` to find it.
void LauncherShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "MorvaneRO");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// WebKit expects a view built with "is-controlled-by-automation" set, which build() does under the
// same option that allows automation.
WebKitWebView* LauncherShell::on_create_web_view(WebKitAutomationSession*, gpointer self)
{
    // The driver's session gets the one window there is.
    return static_cast<LauncherShell*>(self)->m_view;
}

} // namespace

// Returns 2 for an unexpected argument, 1 when the display or the shell cannot be set up, and
// otherwise the shell's exit status: 0 after a plain close, 3 after request_exit(3). The
// environment changes must come before GTK and WebKit start, as they and their helper processes
// read it then.
int run(int argc, char** argv, const ShellOptions& options)
{
    // Before any library opens a file or changes the environment.
    platform::init_process();
    if (argc > 1) {
        std::fprintf(stderr, "%s: takes no command-line options (got \"%s\")\n", program_name, argv[1]);
        return 2;
    }
    // A debug build or the automation program keeps these variables, because the WebDriver
    // attaches through them.
    if (release_build && !options.automation) {
        // Nobody may attach an inspector or a driver to a shipped launcher.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // The page is drawn in software (see the settings in build()); without
    // the DMA-BUF renderer the window composites it in shared memory too,
    // which keeps GL out of this process and saves about 7 MiB. A value the
    // user set wins. It is the launcher's own: the game and the desktop's
    // handlers get the environment init_process kept, without it.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_set_prgname(program_name);
    g_set_application_name("MorvaneRO");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s: cannot open the display\n", program_name);
        return 1;
    }

    // Never deleted: a worker may still be running a command when the window
    // closes, and it answers through this object.
    auto* shell = new LauncherShell(options);
    auto built = shell->build();
    if (!built) {
        std::fprintf(stderr, "%s: %s\n", program_name, built.error().c_str());
        return 1;
    }
    shell->show();
    gtk_main();

    int status = shell->exit_status();
    if (shell->workers_in_flight() > 0) {
        // A worker is inside a network call that cannot be cancelled; ending
        // now skips the static destructors it could otherwise race with.
        std::fflush(nullptr);
        // _Exit does not flush C streams, hence the fflush before it. The detached worker ends
        // with the process and its answer is never sent.
        std::_Exit(status);
    }
    return status;
}

} // namespace morvane::shell
