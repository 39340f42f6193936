#pragma once
// One COM object type for every WebView2 completion and event handler: it
// forwards Invoke to a function. (MinGW-w64 has WRL's ComPtr but not its
// Callback<>.)

#include <webview2_uuids.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace morvane::shell {

template <class Interface, class Method>
class ComHandler;

template <class Interface, class... Args>
class ComHandler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
public:
    explicit ComHandler(std::function<HRESULT(Args...)> function) : m_function(std::move(function)) {}
    ComHandler(const ComHandler&) = delete;
    ComHandler& operator=(const ComHandler&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid != __uuidof(IUnknown) && iid != __uuidof(Interface)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_function(args...); }

private:
    ~ComHandler() = default;

    std::atomic<ULONG> m_references{1};
    std::function<HRESULT(Args...)> m_function;
};

// A new handler of type `Interface` whose Invoke calls `function`.
template <class Interface, class Function>
[[nodiscard]] Microsoft::WRL::ComPtr<Interface> make_handler(Function&& function)
{
    Microsoft::WRL::ComPtr<Interface> handler;
    handler.Attach(new ComHandler<Interface, decltype(&Interface::Invoke)>(std::forward<Function>(function)));
    return handler;
}

} // namespace morvane::shell
