// A stand-in for the WebView2 runtime, linked into the launcher's shell in
// place of the loader (morvane-launcher-stand-in.exe). Its environment,
// controller, view and settings implement the SDK's interfaces; they write
// what the shell does with them to a record file and, driven by a script,
// fire at the shell what a browser would: navigations, resource requests, web
// messages, new windows, downloads, permission requests, process failures,
// and callbacks that come late or never.
//
//   MORVANE_STAND_IN_SCRIPT     the script: one step a line (see run_step)
//   MORVANE_STAND_IN_RECORD     the record: one tab-separated line per fact
//   MORVANE_STAND_IN_START_MS   the shell's start timeout, in milliseconds
//
// Every step that waits gives up after stuck_after and ends the process with
// status 97, so a test never hangs on a shell that does not answer.

#include "host/shell/win32/co_task_text_win32.hpp"
#include "host/shell/win32/web_view_starter_win32.hpp"

#include <unimplemented_webview2.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using Microsoft::WRL::ComPtr;

namespace morvane::stand_in {
namespace {

constexpr auto stuck_after = std::chrono::seconds(20);
constexpr UINT tick_ms = 20;

std::string environment_text(const char* name)
{
    wchar_t value[32768];
    DWORD length = ::GetEnvironmentVariableW(win32::to_utf16(name).c_str(), value, 32768);
    return length > 0 && length < 32768 ? win32::to_utf8(std::wstring(value, length)) : std::string();
}

// The record file, written line by line and flushed at once: the process may
// end at any moment.
std::string record_path;
void record(const std::vector<std::string>& fields)
{
    std::string line;
    for (const auto& field : fields) {
        if (!line.empty())
            line += '\t';
        for (char c : field) {
            if (c == '\r')
                line += "\\r";
            else if (c == '\n')
                line += "\\n";
            else if (c == '\t')
                line += "\\t";
            else
                line += c;
        }
    }
    std::ofstream(record_path, std::ios::app | std::ios::binary) << line << '\n';
}

std::string utf8(LPCWSTR text)
{
    return text ? win32::to_utf8(text) : std::string();
}

LPWSTR co_text(const std::string& text)
{
    auto wide = win32::to_utf16(text);
    auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (copy)
        std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, copy);
    return copy;
}

// How deep the stand-in is inside a handler of the shell: what the shell does
// at depth > 0 it does inside a WebView2 event or completion handler.
int handler_depth = 0;
template <class Handler, class... Args>
void invoke(Handler* handler, Args... args)
{
    if (!handler)
        return;
    ++handler_depth;
    handler->Invoke(args...);
    --handler_depth;
}

// Reference counting and QueryInterface for an object whose interfaces form
// one chain of inheritance: every one of `Interfaces` is `Base` or a base of it.
template <class Base, class... Interfaces>
class Com : public Base {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == __uuidof(IUnknown) || ((iid == __uuidof(Interfaces)) || ...)) {
            *object = static_cast<Base*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~Com() = default;

private:
    ULONG m_references = 1;
};

template <class T, class... Args>
ComPtr<T> make(Args&&... args)
{
    ComPtr<T> made;
    made.Attach(new T(std::forward<Args>(args)...));
    return made;
}

// ---- Settings -------------------------------------------------------------

class Settings final : public Com<UnimplementedICoreWebView2Settings6, ICoreWebView2Settings, ICoreWebView2Settings2,
                                  ICoreWebView2Settings3, ICoreWebView2Settings4, ICoreWebView2Settings5,
                                  ICoreWebView2Settings6> {
public:
    static HRESULT set(const char* name, BOOL value)
    {
        record({"setting", name, value ? "1" : "0"});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return set("IsScriptEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return set("IsWebMessageEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override
    {
        return set("AreDefaultScriptDialogsEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("IsStatusBarEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("AreDevToolsEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override
    {
        return set("AreDefaultContextMenusEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return set("AreHostObjectsAllowed", v); }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("IsZoomControlEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override
    {
        return set("IsBuiltInErrorPageEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override
    {
        return set("AreBrowserAcceleratorKeysEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL v) override
    {
        return set("IsPasswordAutosaveEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL v) override
    {
        return set("IsGeneralAutofillEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) override { return set("IsPinchZoomEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL v) override
    {
        return set("IsSwipeNavigationEnabled", v);
    }
};

// ---- Event arguments ------------------------------------------------------

class ResourceResponse final : public Com<UnimplementedICoreWebView2WebResourceResponse,
                                          ICoreWebView2WebResourceResponse> {
public:
    ResourceResponse(IStream* content, int code, LPCWSTR phrase, LPCWSTR header_lines)
        : status(code), reason(utf8(phrase)), headers(utf8(header_lines))
    {
        if (!content)
            return;
        char buffer[65536];
        ULONG got = 0;
        while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0)
            body.append(buffer, got);
    }
    int status;
    std::string reason;
    std::string headers;
    std::string body;
};

class ResourceRequest final : public Com<UnimplementedICoreWebView2WebResourceRequest,
                                         ICoreWebView2WebResourceRequest> {
public:
    explicit ResourceRequest(std::string uri) : m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override
    {
        *uri = co_text(m_uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override
    {
        *method = co_text("GET");
        return S_OK;
    }

private:
    std::string m_uri;
};

class ResourceRequestedArgs final : public Com<UnimplementedICoreWebView2WebResourceRequestedEventArgs,
                                               ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceRequestedArgs(std::string uri) : m_request(make<ResourceRequest>(std::move(uri))) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override
    {
        return m_request.CopyTo(request);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override
    {
        response = given;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override
    {
        *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;

private:
    ComPtr<ICoreWebView2WebResourceRequest> m_request;
};

class WebMessageArgs final : public Com<UnimplementedICoreWebView2WebMessageReceivedEventArgs,
                                        ICoreWebView2WebMessageReceivedEventArgs> {
public:
    WebMessageArgs(std::string source, std::string text) : m_source(std::move(source)), m_text(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override
    {
        *source = co_text(m_source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override
    {
        *text = co_text(m_text);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override
    {
        // What chrome.webview.postMessage of a string gives: the string as JSON.
        std::string quoted = "\"";
        for (char c : m_text)
            quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        *json = co_text(quoted + "\"");
        return S_OK;
    }

private:
    std::string m_source;
    std::string m_text;
};

class NavigationArgs final : public Com<UnimplementedICoreWebView2NavigationStartingEventArgs,
                                        ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit NavigationArgs(std::string uri) : m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override
    {
        *uri = co_text(m_uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override
    {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override
    {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override
    {
        *value = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override
    {
        cancel = value;
        return S_OK;
    }
    BOOL cancel = FALSE;

private:
    std::string m_uri;
};

class NewWindowArgs final : public Com<UnimplementedICoreWebView2NewWindowRequestedEventArgs,
                                       ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::string uri, bool user) : m_uri(std::move(uri)), m_user(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override
    {
        *uri = co_text(m_uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override
    {
        *value = m_user ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override
    {
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override
    {
        *value = handled;
        return S_OK;
    }
    BOOL handled = FALSE;

private:
    std::string m_uri;
    bool m_user;
};

class ProcessFailedArgs final : public Com<UnimplementedICoreWebView2ProcessFailedEventArgs,
                                           ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : m_kind(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override
    {
        *kind = m_kind;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

class DownloadArgs final : public Com<UnimplementedICoreWebView2DownloadStartingEventArgs,
                                      ICoreWebView2DownloadStartingEventArgs> {
public:
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override
    {
        cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override
    {
        *value = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override
    {
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override
    {
        *value = handled;
        return S_OK;
    }
    BOOL cancel = FALSE;
    BOOL handled = FALSE;
};

class PermissionArgs final : public Com<UnimplementedICoreWebView2PermissionRequestedEventArgs,
                                        ICoreWebView2PermissionRequestedEventArgs> {
public:
    PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind) : m_uri(std::move(uri)), m_kind(kind) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override
    {
        *uri = co_text(m_uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override
    {
        *kind = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override
    {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* value) override
    {
        *value = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override
    {
        state = value;
        return S_OK;
    }
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;

private:
    std::string m_uri;
    COREWEBVIEW2_PERMISSION_KIND m_kind;
};

// ---- The view, its controller and environment -------------------------------

// Work the runtime would do later, on the thread's message loop.
std::deque<std::function<void()>> later;
bool hold_scripts = false;  // AddScriptToExecuteOnDocumentCreated never completes

class View final : public Com<UnimplementedICoreWebView2_4, ICoreWebView2, ICoreWebView2_2, ICoreWebView2_3,
                              ICoreWebView2_4> {
public:
    ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message;
    ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
    ComPtr<ICoreWebView2NavigationStartingEventHandler> on_navigation;
    ComPtr<ICoreWebView2NavigationStartingEventHandler> on_frame_navigation;
    ComPtr<ICoreWebView2ProcessFailedEventHandler> on_process_failed;
    ComPtr<ICoreWebView2DownloadStartingEventHandler> on_download;
    ComPtr<ICoreWebView2PermissionRequestedEventHandler> on_permission;
    std::string source = "about:blank";
    std::string token;  // of the last bridge script added
    int documents = 0;  // navigations the view started, Navigate's and Reload's
    bool closed = false;

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override
    {
        *settings = make<Settings>().Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override
    {
        *uri = co_text(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override
    {
        record({"navigate", utf8(uri)});
        load(utf8(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override
    {
        record({"reload", source});
        load(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override
    {
        auto text = utf8(script);
        constexpr std::string_view marker = "const token = '";
        if (auto at = text.find(marker); at != std::string::npos)
            token = text.substr(at + marker.size(), text.find('\'', at + marker.size()) - at - marker.size());
        record({"script", std::to_string(text.size())});
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> keep(handler);
        if (hold_scripts)
            return S_OK;
        later.emplace_back([keep] { invoke(keep.Get(), S_OK, L"script-1"); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override
    {
        record({"post", utf8(json), handler_depth > 0 ? "inside-handler" : "from-loop"});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override
    {
        record({"filter", utf8(uri), std::to_string(static_cast<int>(context))});
        return S_OK;
    }

#define MORVANE_STAND_IN_EVENT(name, type, member)                                                            \
    HRESULT STDMETHODCALLTYPE add_##name(type* handler, EventRegistrationToken* registration) override         \
    {                                                                                                          \
        record({"handler", #name});                                                                            \
        member = handler;                                                                                      \
        registration->value = 1;                                                                               \
        return S_OK;                                                                                           \
    }
    MORVANE_STAND_IN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, on_resource)
    MORVANE_STAND_IN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, on_message)
    MORVANE_STAND_IN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, on_new_window)
    MORVANE_STAND_IN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, on_navigation)
    MORVANE_STAND_IN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, on_frame_navigation)
    MORVANE_STAND_IN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, on_process_failed)
    MORVANE_STAND_IN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, on_download)
    MORVANE_STAND_IN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, on_permission)
#undef MORVANE_STAND_IN_EVENT

    // A navigation of the top frame to `uri`: the shell may cancel it.
    bool navigate_top(const std::string& uri)
    {
        auto args = make<NavigationArgs>(uri);
        invoke(on_navigation.Get(), static_cast<ICoreWebView2*>(this), args.Get());
        if (!args->cancel)
            source = uri;
        return !args->cancel;
    }

private:
    void load(const std::string& uri)
    {
        ++documents;
        ComPtr<View> self(this);
        later.emplace_back([self, uri] {
            if (!self->closed)
                self->navigate_top(uri);
        });
    }
};

class ControllerOptions final : public Com<UnimplementedICoreWebView2ControllerOptions,
                                           ICoreWebView2ControllerOptions> {
public:
    HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL value) override
    {
        in_private = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* value) override
    {
        *value = in_private;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ProfileName(LPCWSTR value) override
    {
        profile = utf8(value);
        return S_OK;
    }
    BOOL in_private = FALSE;
    std::string profile;
};

class Controller final : public Com<UnimplementedICoreWebView2Controller4, ICoreWebView2Controller,
                                    ICoreWebView2Controller2, ICoreWebView2Controller3, ICoreWebView2Controller4> {
public:
    explicit Controller(HWND window) : parent(window), view(make<View>()) {}
    HWND parent;
    ComPtr<View> view;

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** result) override
    {
        if (closed())
            return E_UNEXPECTED;
        return view.CopyTo(result);
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override
    {
        record({"bounds", std::to_string(bounds.left), std::to_string(bounds.top), std::to_string(bounds.right),
                std::to_string(bounds.bottom)});
        return closed() ? E_UNEXPECTED : S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override
    {
        record({"visible", value ? "1" : "0"});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override
    {
        record({"focus", std::to_string(static_cast<int>(reason))});
        return closed() ? E_UNEXPECTED : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        record({"controller-closed"});
        view->closed = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override
    {
        char text[16];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", colour.A, colour.R, colour.G, colour.B);
        record({"background", text});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override
    {
        record({"external-drop", value ? "1" : "0"});
        return S_OK;
    }

private:
    bool closed() const { return view->closed; }
};

// What the script says a pending creation ends with.
struct Pending {
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> environment;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller;
    HWND parent = nullptr;
} pending;

ComPtr<Controller> current_controller;
int environments_requested = 0;

class Environment final : public Com<UnimplementedICoreWebView2Environment10, ICoreWebView2Environment,
                                     ICoreWebView2Environment2, ICoreWebView2Environment3,
                                     ICoreWebView2Environment4, ICoreWebView2Environment5,
                                     ICoreWebView2Environment6, ICoreWebView2Environment7,
                                     ICoreWebView2Environment8, ICoreWebView2Environment9,
                                     ICoreWebView2Environment10> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override
    {
        record({"controller-requested", "options=none"});
        return request(parent, handler);
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** options) override
    {
        *options = make<ControllerOptions>().Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerWithOptions(
        HWND parent, ICoreWebView2ControllerOptions* options,
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override
    {
        BOOL in_private = FALSE;
        if (options)
            options->get_IsInPrivateModeEnabled(&in_private);
        record({"controller-requested", in_private ? "in-private=1" : "in-private=0"});
        return request(parent, handler);
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override
    {
        *response = make<ResourceResponse>(content, status, reason, headers).Detach();
        return S_OK;
    }

private:
    static HRESULT request(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler)
    {
        if (!::IsWindow(parent))
            return E_INVALIDARG;  // as the runtime answers a window that is gone
        pending.controller = handler;
        pending.parent = parent;
        return S_OK;
    }
};

class StandInStarter final : public shell::WebViewStarter {
public:
    Result<std::string> runtime_version() const override { return std::string("0.0.0.0 stand-in"); }

    HRESULT create_environment(const std::wstring& folder,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const override
    {
        ++environments_requested;
        record({"environment-requested", win32::to_utf8(folder),
                "background=" + environment_text("WEBVIEW2_DEFAULT_BACKGROUND_COLOR")});
        pending.environment = handler;
        return S_OK;
    }

    std::chrono::milliseconds start_timeout() const override
    {
        auto text = environment_text("MORVANE_STAND_IN_START_MS");
        return std::chrono::milliseconds(text.empty() ? 60000 : std::stoi(text));
    }
};

// ---- The script -----------------------------------------------------------

std::vector<std::string> steps;
std::size_t next_step = 0;
std::chrono::steady_clock::time_point waiting_since{};
std::vector<bool> posts_matched;  // by index of the record's "post" lines: matched by a wait

HWND launcher_window()
{
    return ::FindWindowW(L"MorvaneRO.Launcher", nullptr);
}

std::vector<std::string> record_lines(const char* kind)
{
    std::vector<std::string> found;
    std::ifstream in(record_path, std::ios::binary);
    std::string line;
    std::string prefix = std::string(kind) + '\t';
    while (std::getline(in, line))
        if (line.starts_with(prefix))
            found.push_back(line.substr(prefix.size()));
    return found;
}

void record_window(HWND window)
{
    RECT rect{};
    ::GetWindowRect(window, &rect);
    RECT client{};
    ::GetClientRect(window, &client);
    char style[16];
    std::snprintf(style, sizeof style, "%08lX", static_cast<unsigned long>(::GetWindowLongW(window, GWL_STYLE)));
    record({"window", std::to_string(rect.right - rect.left), std::to_string(rect.bottom - rect.top),
            std::to_string(client.right), std::to_string(client.bottom), std::to_string(::GetDpiForWindow(window)),
            style, ::IsIconic(window) ? "iconic" : (::IsZoomed(window) ? "zoomed" : "normal")});
}

View* current_view()
{
    return current_controller ? current_controller->view.Get() : nullptr;
}

// Runs one step; false while it waits for the shell.
bool run_step(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::istringstream words(rest);
    auto* view = current_view();

    if (verb == "environment") {  // ok | fail: ends the environment's pending creation
        if (!pending.environment)
            return false;
        auto handler = std::move(pending.environment);
        if (rest == "ok") {
            auto environment = make<Environment>();
            invoke(handler.Get(), S_OK, static_cast<ICoreWebView2Environment*>(environment.Get()));
        } else {
            invoke(handler.Get(), HRESULT(0x80070002), static_cast<ICoreWebView2Environment*>(nullptr));
        }
    } else if (verb == "controller") {  // ok | fail: ends the controller's pending creation
        if (!pending.controller)
            return false;
        auto handler = std::move(pending.controller);
        if (rest == "ok") {
            current_controller = make<Controller>(pending.parent);
            invoke(handler.Get(), S_OK, static_cast<ICoreWebView2Controller*>(current_controller.Get()));
        } else {
            invoke(handler.Get(), E_FAIL, static_cast<ICoreWebView2Controller*>(nullptr));
        }
    } else if (verb == "hold-scripts") {  // adding a script never completes from now on
        hold_scripts = true;
    } else if (verb == "wait-navigate") {  // N: until the view has started N documents
        int count = std::stoi(rest);
        return view && view->documents >= count && later.empty();
    } else if (verb == "wait-environment") {  // N: until the shell asked for N environments
        return environments_requested >= std::stoi(rest);
    } else if (verb == "wait-post") {  // TEXT: until a message to the page, not matched before, holds TEXT
        auto posts = record_lines("post");
        posts_matched.resize(posts.size());
        for (std::size_t i = 0; i < posts.size(); ++i) {
            if (!posts_matched[i] && posts[i].find(rest) != std::string::npos) {
                posts_matched[i] = true;
                return true;
            }
        }
        return false;
    } else if (verb == "request") {  // URI
        auto args = make<ResourceRequestedArgs>(rest);
        if (view)
            invoke(view->on_resource.Get(), static_cast<ICoreWebView2*>(view), args.Get());
        auto* response = dynamic_cast<ResourceResponse*>(args->response.Get());
        if (!response) {
            record({"response", rest, "none"});
        } else {
            static int bodies = 0;
            auto body_file = record_path + ".body" + std::to_string(++bodies);
            std::ofstream(body_file, std::ios::binary) << response->body;
            record({"response", rest, std::to_string(response->status), response->reason, response->headers,
                    body_file});
        }
    } else if (verb == "message") {  // SOURCE TEXT, @TOKEN@ in TEXT being the bridge's token
        std::string source;
        words >> source;
        std::string text;
        std::getline(words >> std::ws, text);
        if (view)
            for (auto at = text.find("@TOKEN@"); at != std::string::npos; at = text.find("@TOKEN@"))
                text.replace(at, 7, view->token);
        auto args = make<WebMessageArgs>(source, text);
        if (view)
            invoke(view->on_message.Get(), static_cast<ICoreWebView2*>(view), args.Get());
    } else if (verb == "top-navigation" || verb == "frame-navigation") {  // URI
        auto args = make<NavigationArgs>(rest);
        auto* handler = verb == "top-navigation" ? view->on_navigation.Get() : view->on_frame_navigation.Get();
        invoke(handler, static_cast<ICoreWebView2*>(view), args.Get());
        record({verb, rest, args->cancel ? "cancelled" : "allowed"});
    } else if (verb == "new-window") {  // URI user|script
        std::string uri;
        std::string who;
        words >> uri >> who;
        auto args = make<NewWindowArgs>(uri, who == "user");
        invoke(view->on_new_window.Get(), static_cast<ICoreWebView2*>(view), args.Get());
        record({"new-window", uri, args->handled ? "handled" : "unhandled"});
    } else if (verb == "download") {
        auto args = make<DownloadArgs>();
        invoke(view->on_download.Get(), static_cast<ICoreWebView2*>(view), args.Get());
        record({"download", args->cancel ? "cancelled" : "allowed", args->handled ? "handled" : "unhandled"});
    } else if (verb == "permission") {  // KIND, a COREWEBVIEW2_PERMISSION_KIND
        auto args = make<PermissionArgs>(view->source, static_cast<COREWEBVIEW2_PERMISSION_KIND>(std::stoi(rest)));
        invoke(view->on_permission.Get(), static_cast<ICoreWebView2*>(view), args.Get());
        record({"permission", rest, std::to_string(static_cast<int>(args->state))});
    } else if (verb == "process-failed") {  // render | browser
        auto kind = rest == "browser" ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                                      : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
        auto args = make<ProcessFailedArgs>(kind);
        ComPtr<View> keep(view);
        invoke(view->on_process_failed.Get(), static_cast<ICoreWebView2*>(view), args.Get());
    } else if (verb == "close") {
        ::SendMessageW(launcher_window(), WM_CLOSE, 0, 0);
        // Completions the runtime had already queued still arrive before the
        // loop sees its end.
        while (!later.empty()) {
            auto work = std::move(later.front());
            later.pop_front();
            work();
        }
    } else if (verb == "resize") {  // W H
        int width = 0;
        int height = 0;
        words >> width >> height;
        ::SetWindowPos(launcher_window(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    } else if (verb == "syscommand") {  // maximize | size-left: what snapping and keyboard sizing send
        WPARAM command = rest == "maximize" ? SC_MAXIMIZE : SC_SIZE | WMSZ_LEFT;
        ::PostMessageW(launcher_window(), WM_SYSCOMMAND, command, 0);
    } else if (verb == "show") {  // minimize | maximize | restore
        int how = rest == "minimize" ? SW_MINIMIZE : rest == "maximize" ? SW_MAXIMIZE : SW_RESTORE;
        ::ShowWindow(launcher_window(), how);
    } else if (verb == "activate") {
        ::SendMessageW(launcher_window(), WM_ACTIVATE, WA_ACTIVE, 0);
    } else if (verb == "window") {
        record_window(launcher_window());
    } else if (verb == "sleep") {  // MS
        if (waiting_since == std::chrono::steady_clock::time_point{})
            return false;
        return std::chrono::steady_clock::now() - waiting_since >= std::chrono::milliseconds(std::stoi(rest));
    } else if (!verb.empty() && verb[0] != '#') {
        record({"bad-step", line});
        std::fflush(nullptr);
        ::ExitProcess(98);
    }
    return true;
}

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD)
{
    static bool busy = false;
    if (busy)
        return;  // a step's handler runs a modal loop: the step goes on when it returns
    busy = true;
    while (!later.empty()) {
        auto work = std::move(later.front());
        later.pop_front();
        work();
    }
    while (next_step < steps.size()) {
        bool sleeping = steps[next_step].starts_with("sleep");
        if (sleeping && waiting_since == std::chrono::steady_clock::time_point{})
            waiting_since = std::chrono::steady_clock::now();
        if (!run_step(steps[next_step])) {
            if (waiting_since == std::chrono::steady_clock::time_point{})
                waiting_since = std::chrono::steady_clock::now();
            if (!sleeping && std::chrono::steady_clock::now() - waiting_since > stuck_after) {
                record({"stuck", steps[next_step]});
                std::fflush(nullptr);
                ::ExitProcess(97);
            }
            break;
        }
        record({"step-done", steps[next_step]});
        waiting_since = {};
        ++next_step;
    }
    busy = false;
}

// Message boxes the shell shows are written down and answered at once, with
// whether they were shown inside a handler of the stand-in.
HHOOK box_hook = nullptr;
BOOL CALLBACK collect_static(HWND child, LPARAM found)
{
    wchar_t name[32];
    ::GetClassNameW(child, name, 32);
    if (std::wstring_view(name) == L"Static") {
        wchar_t text[2048];
        ::GetWindowTextW(child, text, 2048);
        auto* best = reinterpret_cast<std::wstring*>(found);
        if (std::wcslen(text) > best->size())
            *best = text;
    }
    return TRUE;
}

LRESULT CALLBACK watch_boxes(int code, WPARAM wparam, LPARAM lparam)
{
    if (code == HCBT_ACTIVATE) {
        auto dialog = reinterpret_cast<HWND>(wparam);
        wchar_t name[32];
        ::GetClassNameW(dialog, name, 32);
        if (std::wstring_view(name) == L"#32770") {
            std::wstring text;
            ::EnumChildWindows(dialog, collect_static, reinterpret_cast<LPARAM>(&text));
            record({"message-box", handler_depth > 0 ? "inside-handler" : "from-loop", win32::to_utf8(text)});
            ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        }
    }
    return ::CallNextHookEx(box_hook, code, wparam, lparam);
}

} // namespace
} // namespace morvane::stand_in

namespace morvane::shell {

Result<std::unique_ptr<WebViewStarter>> open_web_view_starter(const std::filesystem::path&)
{
    using namespace stand_in;
    record_path = environment_text("MORVANE_STAND_IN_RECORD");
    auto script = environment_text("MORVANE_STAND_IN_SCRIPT");
    if (record_path.empty() || script.empty())
        return fail("The stand-in web view needs MORVANE_STAND_IN_SCRIPT and MORVANE_STAND_IN_RECORD");
    std::ifstream in(win32::to_utf16(script).c_str(), std::ios::binary);
    if (!in)
        return fail("Couldn't read the stand-in script " + script);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        steps.push_back(line);
    }
    record({"started"});
    box_hook = ::SetWindowsHookExW(WH_CBT, watch_boxes, nullptr, ::GetCurrentThreadId());
    ::SetTimer(nullptr, 0, tick_ms, tick);
    return std::make_unique<StandInStarter>();
}

} // namespace morvane::shell
