// The window shell on Windows: one Win32 popup window holding a WebView2
// controller, the page served from the compiled-in files on a virtual host,
// and the bridge of web_bridge.hpp between page and host.

#include "host/shell/shell.hpp"

#include "host/navigation.hpp"
#include "host/page_files.hpp"
#include "host/platform/platform.hpp"
#include "host/shell/win32/bridge_script.hpp"
#include "host/shell/win32/browser_overrides_win32.hpp"
#include "host/shell/win32/com_handler_win32.hpp"
#include "host/shell/win32/web_bridge.hpp"
#include "host/shell/win32/web_view_starter_win32.hpp"
#include "host/shell/win32/co_task_text_win32.hpp"

#include <dwmapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

using Microsoft::WRL::ComPtr;

namespace morvane::shell {
namespace {

constexpr int window_width = 900;  // logical pixels, scaled by the window's DPI
constexpr int window_height = 572;
constexpr const wchar_t* window_title = L"MorvaneRO Launcher";
constexpr const wchar_t* window_class = L"MorvaneRO.Launcher";
constexpr int icon_resource = 1;
// The page's background: the window's, and the web view's until the page paints.
constexpr COLORREF page_background = RGB(0x0a, 0x0d, 0x15);

#ifdef NDEBUG
constexpr bool release_build = true;
#else
constexpr bool release_build = false;
#endif

// Messages the shell posts to its own window.
constexpr UINT exit_request_message = WM_APP + 1;   // wParam: the status
constexpr UINT drain_events_message = WM_APP + 2;
constexpr UINT worker_reply_message = WM_APP + 3;   // lParam: a PendingReply
// What must not run inside a WebView2 handler (the runtime does not support
// modal loops or other programs started there) comes back through the loop.
constexpr UINT fatal_message = WM_APP + 4;          // lParam: a std::string, the line to show
constexpr UINT main_call_message = WM_APP + 5;      // lParam: a PendingCall
constexpr UINT open_url_message = WM_APP + 6;       // lParam: a std::string, the address
constexpr UINT restart_view_message = WM_APP + 7;   // the browser process ended

// The timer that ends a start whose web view never comes.
constexpr UINT_PTR start_watchdog_timer = 1;

constexpr std::string_view missing_runtime_text =
    "MorvaneRO Launcher needs the Microsoft WebView2 Runtime, which is not installed on this computer.\n\n"
    "Install the WebView2 Runtime from Microsoft, then start the launcher again.";

// The one way a start failure reaches a player: a GUI program has no console.
void show_fatal(std::string_view text)
{
    ::MessageBoxW(nullptr, win32::to_utf16(text).c_str(), window_title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// The view's first frame, before the controller exists to be given a colour,
// is the page's background and not white (the SDK in use has no colour among
// the controller's options). AARRGGBB, read by the runtime when it starts; set
// before the loader is loaded, which copies the environment.
void set_view_background()
{
    char colour[16];
    std::snprintf(colour, sizeof colour, "FF%02X%02X%02X", GetRValue(page_background), GetGValue(page_background),
                  GetBValue(page_background));
    ::SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", win32::to_utf16(colour).c_str());
}

std::string hresult_text(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

// The player's local application data, where the web view keeps its profile
// and the loader its copy. The game folder may not be writable.
Result<std::filesystem::path> local_data_folder()
{
    PWSTR folder = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
    if (FAILED(result)) {
        ::CoTaskMemFree(folder);
        return fail("Couldn't find the local application data folder (error " + hresult_text(result) + ")");
    }
    std::filesystem::path path(folder);
    ::CoTaskMemFree(folder);
    return path / L"MorvaneRO";
}


class LauncherWindow;

// A worker's answer on its way back to the main thread.
struct PendingReply {
    std::uint64_t id = 0;
    std::uint64_t document = 0;  // of the page that asked
    Reply result;
};

// A command of the main thread, to be run by the message loop.
struct PendingCall {
    std::uint64_t id = 0;
    std::uint64_t document = 0;
    Call call;
};

class LauncherWindow final : public HostApp {
public:
    explicit LauncherWindow(std::unique_ptr<WebViewStarter> starter)
        : m_starter(std::move(starter)), m_token(make_bridge_token())
    {
    }

    [[nodiscard]] Result<void> create(HINSTANCE instance, const std::filesystem::path& data_folder);
    [[nodiscard]] int run_loop();

    void emit_event(std::string_view event, std::string payload_json) override;
    void request_exit(int status) override;

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

    void place_window();
    void fit_web_view();
    void focus_web_view();
    [[nodiscard]] SIZE pinned_size() const;
    void fail_start(const std::string& line);
    void start_web_view();
    void restart_web_view();
    void new_document() { ++m_document; }

    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    void configure_settings();
    void add_handlers();
    HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
    void refuse_downloads_permissions_and_drops();

    void run_window_action(WindowAction action);
    void start_worker(std::uint64_t id, Call call);
    void post_to_page(const std::string& json);
    void drain_events();

    std::unique_ptr<WebViewStarter> m_starter;
    std::string m_token;
    std::filesystem::path m_data_folder;
    HWND m_window = nullptr;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_view;
    EventQueue m_events;
    std::atomic<int> m_workers_in_flight{0};
    int m_exit_status = 0;
    // Set once the window is being destroyed: a creation callback that comes
    // later finds nothing to attach to and only lets its view go.
    bool m_closing = false;
    bool m_failed = false;  // the start failed: one box says so
    bool m_minimized = false;
    // The document the view holds, counted from 1 on every load: an answer
    // goes only to the document whose call it answers. A reloaded page
    // numbers its calls from 1 again.
    std::uint64_t m_document = 0;
};

Result<void> LauncherWindow::create(HINSTANCE instance, const std::filesystem::path& data_folder)
{
    m_data_folder = data_folder;
    WNDCLASSEXW window_type{};
    window_type.cbSize = sizeof window_type;
    window_type.lpfnWndProc = window_proc;
    window_type.hInstance = instance;
    window_type.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(icon_resource));
    window_type.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
                                                          ::GetSystemMetrics(SM_CXSMICON),
                                                          ::GetSystemMetrics(SM_CYSMICON), 0));
    window_type.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_type.hbrBackground = ::CreateSolidBrush(page_background);
    window_type.lpszClassName = window_class;
    if (!::RegisterClassExW(&window_type))
        return fail("Couldn't register the window class (error " + std::to_string(::GetLastError()) + ")");

    // A popup with a caption, a sizing frame and the minimize box: the
    // frame gives the system's drop shadow, the caption and the boxes the
    // taskbar's minimize, restore and close. Neither frame nor caption is
    // drawn (WM_NCCALCSIZE), and no edge sizes the window (WM_NCHITTEST).
    DWORD style = WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX;
    POINT cursor{};
    ::GetCursorPos(&cursor);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &monitor);
    m_window = ::CreateWindowExW(0, window_class, window_title, style, monitor.rcWork.left, monitor.rcWork.top, 1, 1,
                                 nullptr, nullptr, instance, this);
    if (!m_window)
        return fail("Couldn't create the window (error " + std::to_string(::GetLastError()) + ")");
    MARGINS shadow{0, 0, 0, 1};
    ::DwmExtendFrameIntoClientArea(m_window, &shadow);
    place_window();
    ::ShowWindow(m_window, SW_SHOWNORMAL);
    ::SetForegroundWindow(m_window);

    start_web_view();
    return {};
}

// Starts creating the environment, its controller and view, watched: when the
// view is not there within the starter's time, the start has failed.
void LauncherWindow::start_web_view()
{
    ::SetTimer(m_window, start_watchdog_timer, static_cast<UINT>(m_starter->start_timeout().count()), nullptr);
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Environment* environment) { return on_environment(result, environment); });
    HRESULT started = m_starter->create_environment((m_data_folder / L"WebView2").wstring(), handler.Get());
    if (FAILED(started))
        fail_start("the web view did not start (error " + hresult_text(started) + ")");
}

// The browser process ended: its environment, controller and view are dead.
// Their handlers may still be running, so the old ones are let go of and a new
// environment is asked for.
void LauncherWindow::restart_web_view()
{
    if (m_closing)
        return;
    new_document();
    if (m_controller)
        m_controller->Close();
    m_view.Reset();
    m_controller.Reset();
    m_environment.Reset();
    start_web_view();
}

// The window's one size: its logical size at the window's DPI.
SIZE LauncherWindow::pinned_size() const
{
    auto dpi = static_cast<int>(::GetDpiForWindow(m_window));
    return {::MulDiv(window_width, dpi, 96), ::MulDiv(window_height, dpi, 96)};
}

// Centres the window on the work area of its monitor, at its size for the
// monitor's DPI.
void LauncherWindow::place_window()
{
    auto [width, height] = pinned_size();
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(m_window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    int x = work.left + (work.right - work.left - width) / 2;
    int y = work.top + (work.bottom - work.top - height) / 2;
    ::SetWindowPos(m_window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

// The keyboard goes to the page: at start, when the window is activated
// (Alt+Tab, a click on the taskbar) and when it is restored.
void LauncherWindow::focus_web_view()
{
    if (m_controller)
        m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void LauncherWindow::fit_web_view()
{
    if (!m_controller)
        return;
    RECT bounds{};
    ::GetClientRect(m_window, &bounds);
    m_controller->put_Bounds(bounds);
}

// The box is shown by the message loop, never inside the handler that failed.
// A window already closing ends with the player's close, without a box.
void LauncherWindow::fail_start(const std::string& line)
{
    if (m_closing || m_failed)
        return;
    m_failed = true;
    auto* text = new std::string("MorvaneRO Launcher could not start: " + line);
    if (!::PostMessageW(m_window, fatal_message, 0, reinterpret_cast<LPARAM>(text))) {
        show_fatal(*text);
        delete text;
        std::fflush(nullptr);
        ::ExitProcess(1);
    }
}

HRESULT LauncherWindow::on_environment(HRESULT result, ICoreWebView2Environment* environment)
{
    if (m_closing)
        return S_OK;
    if (FAILED(result) || !environment) {
        fail_start("the web view did not start (error " + hresult_text(result) + ")");
        return S_OK;
    }
    m_environment = environment;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [this](HRESULT created, ICoreWebView2Controller* controller) { return on_controller(created, controller); });
    // Nothing of the page's browsing (cookies, cache, storage) outlives the
    // run: the view is InPrivate. Runtimes older than the option (before
    // 1.0.1661) get an ordinary profile.
    ComPtr<ICoreWebView2Environment10> with_options;
    ComPtr<ICoreWebView2ControllerOptions> options;
    HRESULT started = E_NOINTERFACE;
    if (SUCCEEDED(m_environment.As(&with_options)) &&
        SUCCEEDED(with_options->CreateCoreWebView2ControllerOptions(&options)) &&
        SUCCEEDED(options->put_IsInPrivateModeEnabled(TRUE)))
        started = with_options->CreateCoreWebView2ControllerWithOptions(m_window, options.Get(), handler.Get());
    else
        started = m_environment->CreateCoreWebView2Controller(m_window, handler.Get());
    if (FAILED(started))
        fail_start("the web view did not start (error " + hresult_text(started) + ")");
    return S_OK;
}

HRESULT LauncherWindow::on_controller(HRESULT result, ICoreWebView2Controller* controller)
{
    if (m_closing) {
        if (controller)
            controller->Close();
        return S_OK;
    }
    if (FAILED(result) || !controller) {
        fail_start("the web view did not start (error " + hresult_text(result) + ")");
        return S_OK;
    }
    m_controller = controller;
    m_controller->get_CoreWebView2(&m_view);
    // The page's own background, so no white frame shows before it paints.
    ComPtr<ICoreWebView2Controller2> colours;
    if (SUCCEEDED(m_controller.As(&colours)))
        colours->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, GetRValue(page_background),
                                                               GetGValue(page_background), GetBValue(page_background)});
    fit_web_view();
    focus_web_view();
    configure_settings();
    add_handlers();
    refuse_downloads_permissions_and_drops();

    // The bridge must be in place before the first document is created.
    auto script = win32::to_utf16(webview_bridge_script(m_token, webview_origin));
    auto navigate = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        [this](HRESULT added, LPCWSTR) {
            if (m_closing || !m_view)
                return S_OK;  // the window closed while the script was added
            if (FAILED(added)) {
                fail_start("the page bridge was refused (error " + hresult_text(added) + ")");
                return S_OK;
            }
            // The view is whole: the page is on its way.
            ::KillTimer(m_window, start_watchdog_timer);
            m_view->Navigate(win32::to_utf16(webview_start_url).c_str());
            return S_OK;
        });
    m_view->AddScriptToExecuteOnDocumentCreated(script.c_str(), navigate.Get());
    return S_OK;
}

void LauncherWindow::configure_settings()
{
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(m_view->get_Settings(&settings)))
        return;
    settings->put_AreDevToolsEnabled(release_build ? FALSE : TRUE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // Reload, find, print, zoom keys and the like: none belongs to a launcher.
    ComPtr<ICoreWebView2Settings3> keys;
    if (SUCCEEDED(settings.As(&keys)))
        keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    ComPtr<ICoreWebView2Settings4> autofill;
    if (SUCCEEDED(settings.As(&autofill))) {
        autofill->put_IsPasswordAutosaveEnabled(FALSE);
        autofill->put_IsGeneralAutofillEnabled(FALSE);
    }
    ComPtr<ICoreWebView2Settings5> pinch;
    if (SUCCEEDED(settings.As(&pinch)))
        pinch->put_IsPinchZoomEnabled(FALSE);
    ComPtr<ICoreWebView2Settings6> swipe;
    if (SUCCEEDED(settings.As(&swipe)))
        swipe->put_IsSwipeNavigationEnabled(FALSE);
}

void LauncherWindow::add_handlers()
{
    EventRegistrationToken registration{};
    std::wstring own_pages = win32::to_utf16(std::string(webview_origin) + "/*");
    m_view->AddWebResourceRequestedFilter(own_pages.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    m_view->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                return on_resource_requested(args);
            }).Get(),
        &registration);
    m_view->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return on_web_message(args); })
            .Get(),
        &registration);
    m_view->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return on_new_window(args); })
            .Get(),
        &registration);

    // Every navigation of any frame stays on our origin; links leave only
    // through new-window requests (Ctrl and Shift clicks arrive as those).
    auto stay_home = [](ICoreWebView2NavigationStartingEventArgs* args) {
        CoTaskText uri;
        args->get_Uri(uri.put());
        bool load = decide_navigation({uri.utf8(), false, false, false}, webview_origin) == NavigationVerdict::load;
        if (!load)
            args->put_Cancel(TRUE);
        return load;
    };
    m_view->add_NavigationStarting(make_handler<ICoreWebView2NavigationStartingEventHandler>(
                                       [this, stay_home](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                           if (stay_home(args))
                                               new_document();
                                           return S_OK;
                                       })
                                       .Get(),
                                   &registration);
    m_view->add_FrameNavigationStarting(make_handler<ICoreWebView2NavigationStartingEventHandler>(
                                            [stay_home](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                                stay_home(args);
                                                return S_OK;
                                            })
                                            .Get(),
                                        &registration);

    // The page draws the whole window, its close button included: a page
    // whose process died is loaded again rather than left blank, and a
    // browser process that ended (taking every view with it) is started
    // again. Update runs go on in their workers; the new page joins them.
    m_view->add_ProcessFailed(make_handler<ICoreWebView2ProcessFailedEventHandler>(
                                  [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                      COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                      args->get_ProcessFailedKind(&kind);
                                      if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                                          // Not inside the dead view's own handler.
                                          new_document();
                                          ::PostMessageW(m_window, restart_view_message, 0, 0);
                                      } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                                                 kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                                          new_document();
                                          m_view->Reload();
                                      }
                                      return S_OK;
                                  })
                                  .Get(),
                              &registration);
}

// The page never saves a file, asks for a permission or takes a dropped file:
// an <a download> or a blob would otherwise be saved to the player's Downloads
// with the browser's own UI, a permission request would fall to the runtime's
// defaults, and a file dropped on the window would open in it.
void LauncherWindow::refuse_downloads_permissions_and_drops()
{
    EventRegistrationToken registration{};
    ComPtr<ICoreWebView2_4> downloads;
    if (SUCCEEDED(m_view.As(&downloads))) {
        downloads->add_DownloadStarting(
            make_handler<ICoreWebView2DownloadStartingEventHandler>(
                [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                    args->put_Cancel(TRUE);
                    args->put_Handled(TRUE);
                    return S_OK;
                }).Get(),
            &registration);
    }
    m_view->add_PermissionRequested(
        make_handler<ICoreWebView2PermissionRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                return S_OK;
            }).Get(),
        &registration);
    ComPtr<ICoreWebView2Controller4> drops;
    if (SUCCEEDED(m_controller.As(&drops)))
        drops->put_AllowExternalDrop(FALSE);
}

HRESULT LauncherWindow::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args)
{
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(&request)))
        return S_OK;
    CoTaskText uri;
    request->get_Uri(uri.put());
    auto page = serve_page(uri.utf8());
    ComPtr<IStream> stream;
    stream.Attach(
        ::SHCreateMemStream(reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT made = m_environment->CreateWebResourceResponse(stream.Get(), page.status, win32::to_utf16(page.reason).c_str(),
                                                            win32::to_utf16(page.headers).c_str(), &response);
    if (SUCCEEDED(made))
        args->put_Response(response.Get());
    return S_OK;
}

HRESULT LauncherWindow::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args)
{
    CoTaskText source;
    CoTaskText text;
    args->get_Source(source.put());
    if (FAILED(args->TryGetWebMessageAsString(text.put())))
        return S_OK;
    auto routed = route_web_message(source.utf8(), text.utf8(), m_token);
    if (auto* answer = std::get_if<Answer>(&routed)) {
        post_to_page(reply_message(answer->id, answer->reply));
    } else if (auto* window = std::get_if<RunWindowAction>(&routed)) {
        post_to_page(reply_message(window->id, std::string("null")));
        run_window_action(window->action);
    } else if (auto* run = std::get_if<RunCall>(&routed)) {
        if (run->call.run_on == RunOn::worker) {
            start_worker(run->id, std::move(run->call));
        } else {
            // Commands of the main thread start programs and open links
            // (ShellExecuteW): they run from the loop.
            auto* pending = new PendingCall{run->id, m_document, std::move(run->call)};
            if (!::PostMessageW(m_window, main_call_message, 0, reinterpret_cast<LPARAM>(pending)))
                delete pending;
        }
    }
    return S_OK;
}

HRESULT LauncherWindow::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args)
{
    // No second window ever opens: the request is always handled here.
    args->put_Handled(TRUE);
    CoTaskText uri;
    BOOL user_initiated = FALSE;
    args->get_Uri(uri.put());
    args->get_IsUserInitiated(&user_initiated);
    auto target = uri.utf8();
    NavigationRequest request{target, true, false, user_initiated != FALSE};
    if (decide_navigation(request, webview_origin) == NavigationVerdict::open_externally) {
        auto* address = new std::string(std::move(target));
        if (!::PostMessageW(m_window, open_url_message, 0, reinterpret_cast<LPARAM>(address)))
            delete address;
    }
    return S_OK;
}

void LauncherWindow::run_window_action(WindowAction action)
{
    switch (action) {
    case WindowAction::minimize:
        ::ShowWindow(m_window, SW_MINIMIZE);
        break;
    case WindowAction::close:
        ::PostMessageW(m_window, WM_CLOSE, 0, 0);
        break;
    case WindowAction::start_dragging: {
        // Only while the press that asked for it is still held; the system's
        // move loop then follows the mouse until it is released.
        int primary = ::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
        if (!(::GetAsyncKeyState(primary) & 0x8000))
            break;
        POINT cursor{};
        ::GetCursorPos(&cursor);
        ::ReleaseCapture();
        ::PostMessageW(m_window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
        break;
    }
    case WindowAction::toggle_maximize:
        // The window is neither resizable nor maximizable.
        break;
    }
}

void LauncherWindow::start_worker(std::uint64_t id, Call call)
{
    ++m_workers_in_flight;
    HWND window = m_window;
    try {
        std::thread([this, window, id, document = m_document, run = std::move(call.run)] {
            auto* pending = new PendingReply{id, document, Reply{}};
            try {
                pending->result = run(*this);
            } catch (const std::exception& error) {
                pending->result = fail(std::string("Unexpected failure: ") + error.what());
            }
            if (!::PostMessageW(window, worker_reply_message, 0, reinterpret_cast<LPARAM>(pending)))
                delete pending;  // the window is gone: nobody waits for the answer
        }).detach();
    } catch (const std::system_error& error) {
        --m_workers_in_flight;
        post_to_page(reply_message(id, fail(std::string("Couldn't start a worker thread: ") + error.what())));
    }
}

// Answers and events go only to our own page: PostWebMessageAsJson would hand
// them to whatever document the view holds.
void LauncherWindow::post_to_page(const std::string& json)
{
    if (!m_view)
        return;
    CoTaskText source;
    m_view->get_Source(source.put());
    if (!is_own_page(source.utf8(), webview_origin))
        return;
    m_view->PostWebMessageAsJson(win32::to_utf16(json).c_str());
}

void LauncherWindow::emit_event(std::string_view event, std::string payload_json)
{
    if (m_events.push(std::string(event), std::move(payload_json)) == EventQueue::Drain::schedule_now)
        ::PostMessageW(m_window, drain_events_message, 0, 0);
}

void LauncherWindow::drain_events()
{
    auto batch = m_events.take_all();
    if (!batch.empty())
        post_to_page(events_message(batch));
}

void LauncherWindow::request_exit(int status)
{
    m_exit_status = status;
    // The command answers first; the window closes on the next turn of the loop.
    if (!::PostMessageW(m_window, exit_request_message, static_cast<WPARAM>(status), 0)) {
        std::fflush(nullptr);
        ::ExitProcess(static_cast<UINT>(status));
    }
}

LRESULT CALLBACK LauncherWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
        static_cast<LauncherWindow*>(created->lpCreateParams)->m_window = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    auto* self = reinterpret_cast<LauncherWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self)
        return ::DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT LauncherWindow::handle(UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_NCCALCSIZE:
        // The client area is the whole window: no frame, no caption drawn.
        if (wparam)
            return 0;
        break;
    case WM_NCHITTEST:
        // No edge sizes the window and no caption maximizes it on a double
        // click; dragging starts from the page (startDragging).
        return HTCLIENT;
    case WM_SYSCOMMAND:
        if ((wparam & 0xFFF0) == SC_MAXIMIZE || (wparam & 0xFFF0) == SC_SIZE)
            return 0;
        break;
    case WM_DPICHANGED: {
        // The suggested place, at the size for the new DPI (which
        // WM_WINDOWPOSCHANGING pins anyway).
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        auto [width, height] = pinned_size();
        ::SetWindowPos(m_window, nullptr, suggested->left, suggested->top, width, height,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    // One size only: snapping (Win + arrows, snap layouts, tools that move
    // windows) and keyboard sizing go through these and get the pinned
    // size; a maximize that slips through is undone.
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        auto size = pinned_size();
        limits->ptMinTrackSize = limits->ptMaxTrackSize = limits->ptMaxSize = {size.cx, size.cy};
        return 0;
    }
    case WM_WINDOWPOSCHANGING: {
        auto* position = reinterpret_cast<WINDOWPOS*>(lparam);
        if (!(position->flags & SWP_NOSIZE) && !::IsIconic(m_window)) {
            auto size = pinned_size();
            position->cx = size.cx;
            position->cy = size.cy;
        }
        return 0;
    }
    case WM_SIZE:
        if (wparam == SIZE_MAXIMIZED) {
            ::ShowWindow(m_window, SW_RESTORE);
            return 0;
        }
        fit_web_view();
        if (wparam == SIZE_RESTORED && m_minimized)
            focus_web_view();
        m_minimized = wparam == SIZE_MINIMIZED;
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wparam) != WA_INACTIVE && !HIWORD(wparam))
            focus_web_view();
        break;
    case WM_SETFOCUS:
        focus_web_view();
        return 0;
    case WM_MOVE:
        if (m_controller)
            m_controller->NotifyParentWindowPositionChanged();
        break;
    case drain_events_message:
        drain_events();
        return 0;
    case worker_reply_message: {
        std::unique_ptr<PendingReply> pending(reinterpret_cast<PendingReply*>(lparam));
        --m_workers_in_flight;
        // Events the run emitted before it answered reach the page first.
        drain_events();
        if (pending->document == m_document)
            post_to_page(reply_message(pending->id, pending->result));
        return 0;
    }
    case main_call_message: {
        std::unique_ptr<PendingCall> pending(reinterpret_cast<PendingCall*>(lparam));
        if (pending->document != m_document)
            return 0;  // the page that asked is gone
        Reply reply = [&]() -> Reply {
            try {
                return pending->call.run(*this);
            } catch (const std::exception& error) {
                return fail(std::string("Unexpected failure: ") + error.what());
            }
        }();
        post_to_page(reply_message(pending->id, reply));
        return 0;
    }
    case open_url_message: {
        std::unique_ptr<std::string> address(reinterpret_cast<std::string*>(lparam));
        (void)platform::open_url(*address);
        return 0;
    }
    case restart_view_message:
        restart_web_view();
        return 0;
    case fatal_message: {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lparam));
        if (m_closing)
            return 0;
        show_fatal(*text);
        request_exit(1);
        return 0;
    }
    case WM_TIMER:
        if (wparam == start_watchdog_timer) {
            ::KillTimer(m_window, start_watchdog_timer);
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_starter->start_timeout()).count();
            fail_start("the web view did not start within " + std::to_string(seconds) + " s");
            return 0;
        }
        break;
    case exit_request_message:
        m_exit_status = static_cast<int>(wparam);
        ::DestroyWindow(m_window);
        return 0;
    case WM_DESTROY:
        m_closing = true;
        ::KillTimer(m_window, start_watchdog_timer);
        if (m_controller)
            m_controller->Close();
        m_view.Reset();
        m_controller.Reset();
        ::PostQuitMessage(m_exit_status);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(m_window, message, wparam, lparam);
}

int LauncherWindow::run_loop()
{
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    int status = m_exit_status;
    if (m_workers_in_flight.load() > 0) {
        // A worker is inside a network call that cannot be cancelled; ending
        // now skips the static destructors it could otherwise race with.
        std::fflush(nullptr);
        ::ExitProcess(static_cast<UINT>(status));
    }
    return status;
}

// Undone when the process's main thread leaves run().
class ComApartment {
public:
    ComApartment() : m_result(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment()
    {
        if (SUCCEEDED(m_result))
            ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    [[nodiscard]] HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

} // namespace

int run(int argc, char** argv, const ShellOptions&)
{
    if (argc > 1) {
        show_fatal(std::string("MorvaneRO Launcher takes no command-line options (got \"") + argv[1] + "\").");
        return 2;
    }
    ComApartment apartment;
    if (FAILED(apartment.result())) {
        show_fatal("MorvaneRO Launcher could not start: COM is unavailable (error " +
                   hresult_text(apartment.result()) + ")");
        return 1;
    }
    // Before the loader is loaded: it reads these variables, and its own C
    // runtime copies the environment when it is loaded.
    if constexpr (release_build)
        (void)clear_webview2_overrides();
    set_view_background();
    auto data_folder = local_data_folder();
    if (!data_folder) {
        show_fatal("MorvaneRO Launcher could not start: " + data_folder.error());
        return 1;
    }
    auto starter = open_web_view_starter(*data_folder);
    if (!starter) {
        show_fatal("MorvaneRO Launcher could not start: " + starter.error());
        return 1;
    }
    // Without a runtime the window would stay empty: say so and stop.
    if (!(*starter)->runtime_version()) {
        show_fatal(missing_runtime_text);
        return 1;
    }
    // Never deleted: a worker may still be running a command when the window
    // closes, and it answers through this object.
    auto* window = new LauncherWindow(std::move(*starter));
    auto created = window->create(::GetModuleHandleW(nullptr), *data_folder);
    if (!created) {
        show_fatal("MorvaneRO Launcher could not start: " + created.error());
        return 1;
    }
    return window->run_loop();
}

} // namespace morvane::shell
